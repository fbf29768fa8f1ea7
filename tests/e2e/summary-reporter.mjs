// A node:test reporter that prints one closing line: "e2e: N passed, N failed" (", N skipped" when
// some were skipped). Suites are not counted, only their tests; a file that fails to load counts as one
// failed test.
export default async function* summary(source) {
  let passed = 0
  let failed = 0
  let skipped = 0
  for await (const event of source) {
    if (event.type !== 'test:pass' && event.type !== 'test:fail') continue
    // Tests of a suite whose set-up hook failed are reported failed themselves.
    if (event.data.details?.type === 'suite') continue
    if (event.type === 'test:fail') failed += 1
    else if (event.data.skip || event.data.todo) skipped += 1
    else passed += 1
  }
  yield `e2e: ${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}\n`
}
