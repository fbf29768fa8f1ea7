// The TypeScript types of the command results against the back end's field tables
// (src/services/wireShapes.json, written and checked by the back end's test suite): every record
// that has an exported interface of the same name must have the same member names, and a member the
// back end may send as null must admit null in the UI.
import { describe, expect, it } from 'vitest'
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import ts from 'typescript'
import shapes from '@/services/wireShapes.json'

type Shape = string | { enum: string[] } | { list: Shape } | { nullable: Shape } | RecordShape
interface RecordShape {
  record: string
  fields: { name: string; shape: Shape; absentAllowed: boolean }[]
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
  return into
}

describe('wire types', () => {
  const all = new Map<string, RecordShape>()
  for (const command of Object.values(shapes as Record<string, { result: Shape }>)) records(command.result, all)
  const ui = uiInterfaces()

  it('describes the command results', () => {
    expect(all.size).toBeGreaterThan(5)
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
