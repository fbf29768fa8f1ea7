// The TypeScript types of the command arguments and results against the back end's field tables
// (src/services/wireShapes.json, written and checked by the back end's test suite): every record
// that has an exported interface of the same name must have the same member names, a member the
// back end may send as null must admit null in the UI, and every `invoke` of a command in the
// services names exactly the argument keys the command's record declares (each required one).
import { describe, expect, it } from 'vitest'
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import ts from 'typescript'
import shapes from '@/services/wireShapes.json'

type Shape = string | { enum: string[] } | { list: Shape } | { nullable: Shape } | RecordShape | VariantShape
interface RecordShape {
  record: string
  fields: { name: string; shape: Shape; absentAllowed: boolean }[]
}
interface VariantShape {
  variant: string
  tag: string
  alternatives: { name: string; shape: RecordShape }[]
}
interface CommandShapes {
  arguments?: RecordShape
  result?: Shape
}

interface UiMember {
  optional: boolean
  nullable: boolean
}

const sourceRoot = join(__dirname, '../../src')

// Exported interfaces of the service and shared modules: name -> member -> how it is typed.
function uiInterfaces(): Map<string, Map<string, UiMember>> {
  const found = new Map<string, Map<string, UiMember>>()
  for (const folder of ['services', 'shared']) {
    for (const file of readdirSync(join(sourceRoot, folder))) {
      if (!file.endsWith('.ts')) continue
      const text = readFileSync(join(sourceRoot, folder, file), 'utf8')
      const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true)
      for (const statement of source.statements) {
        if (!ts.isInterfaceDeclaration(statement)) continue
        const members = new Map<string, UiMember>()
        for (const member of statement.members) {
          if (!ts.isPropertySignature(member) || !member.name) continue
          const typeText = member.type?.getText(source) ?? ''
          members.set(member.name.getText(source), {
            optional: member.questionToken !== undefined,
            nullable: /\bnull\b/.test(typeText),
          })
        }
        found.set(statement.name.text, members)
      }
    }
  }
  return found
}

function records(shape: Shape, into: Map<string, RecordShape>): Map<string, RecordShape> {
  if (typeof shape === 'string') return into
  if ('record' in shape) {
    into.set(shape.record, shape)
    for (const field of shape.fields) records(field.shape, into)
  } else if ('list' in shape) records(shape.list, into)
  else if ('nullable' in shape) records(shape.nullable, into)
  else if ('variant' in shape) for (const alternative of shape.alternatives) records(alternative.shape, into)
  return into
}

// The record an argument value is checked against, through nullable wrappers.
function recordOf(shape: Shape): RecordShape | undefined {
  if (typeof shape === 'string') return undefined
  if ('record' in shape) return shape
  if ('nullable' in shape) return recordOf(shape.nullable)
  return undefined
}

// The keys an object literal gives, or undefined when a spread hides some of them.
function literalKeys(literal: ts.ObjectLiteralExpression, source: ts.SourceFile): Map<string, ts.Expression> | undefined {
  const keys = new Map<string, ts.Expression>()
  for (const property of literal.properties) {
    if (ts.isShorthandPropertyAssignment(property)) keys.set(property.name.text, property.name)
    else if (ts.isPropertyAssignment(property)) keys.set(property.name.getText(source).replace(/['"]/g, ''), property.initializer)
    else return undefined
  }
  return keys
}

// What is wrong with an object literal sent as `record`, nested literals included.
function literalMismatches(
  literal: ts.ObjectLiteralExpression,
  record: RecordShape,
  source: ts.SourceFile,
  at: string,
): string[] {
  const keys = literalKeys(literal, source)
  if (!keys) return []
  const problems: string[] = []
  for (const key of keys.keys())
    if (!record.fields.some((field) => field.name === key)) problems.push(`${at}: ${key} is not a member of ${record.record}`)
  for (const field of record.fields) {
    const value = keys.get(field.name)
    if (!value) {
      if (!field.absentAllowed) problems.push(`${at}: ${record.record}.${field.name} is missing`)
      continue
    }
    const nested = recordOf(field.shape)
    if (nested && ts.isObjectLiteralExpression(value))
      problems.push(...literalMismatches(value, nested, source, `${at}.${field.name}`))
  }
  return problems
}

interface CallSite {
  where: string
  command: string
  problems: string[]
}

// Every `invoke('command', ...)` of the services whose command has an argument record.
function invocations(commands: Record<string, CommandShapes>): CallSite[] {
  const sites: CallSite[] = []
  const folder = join(sourceRoot, 'services')
  for (const file of readdirSync(folder)) {
    if (!file.endsWith('.ts')) continue
    const source = ts.createSourceFile(file, readFileSync(join(folder, file), 'utf8'), ts.ScriptTarget.Latest, true)
    const visit = (node: ts.Node) => {
      if (
        ts.isCallExpression(node) &&
        ts.isIdentifier(node.expression) &&
        node.expression.text === 'invoke' &&
        node.arguments.length > 0 &&
        ts.isStringLiteral(node.arguments[0])
      ) {
        const command = node.arguments[0].text
        const record = commands[command]?.arguments
        const where = `${file}:${source.getLineAndCharacterOfPosition(node.getStart()).line + 1} ${command}`
        if (record) {
          const sent = node.arguments[1]
          let problems: string[] = []
          if (!sent) problems = record.fields.filter((f) => !f.absentAllowed).map((f) => `${where}: ${f.name} is missing`)
          else if (ts.isObjectLiteralExpression(sent)) problems = literalMismatches(sent, record, source, where)
          sites.push({ where, command, problems })
        }
      }
      ts.forEachChild(node, visit)
    }
    visit(source)
  }
  return sites
}

describe('wire types', () => {
  const all = new Map<string, RecordShape>()
  const commands = shapes as Record<string, CommandShapes>
  for (const command of Object.values(commands)) {
    if (command.result) records(command.result, all)
    if (command.arguments) records(command.arguments, all)
  }
  const ui = uiInterfaces()
  const sites = invocations(commands)

  it('describes the command results', () => {
    expect(all.size).toBeGreaterThan(5)
  })

  it('finds the invocations of commands with arguments', () => {
    expect(sites.length).toBeGreaterThan(10)
  })

  it.each(sites.map((site) => [site.where, site] as const))('%s sends its argument record', (_where, site) => {
    expect(site.problems).toEqual([])
  })

  it.each([...all.keys()].filter((name) => ui.has(name)))('%s matches its TypeScript interface', (name) => {
    const record = all.get(name)!
    const members = ui.get(name)!
    expect([...members.keys()].sort()).toEqual(record.fields.map((field) => field.name).sort())
    for (const field of record.fields) {
      if (typeof field.shape === 'object' && 'nullable' in field.shape) {
        const member = members.get(field.name)!
        expect(member.nullable || member.optional, `${name}.${field.name} may be null`).toBe(true)
      }
    }
  })
})
