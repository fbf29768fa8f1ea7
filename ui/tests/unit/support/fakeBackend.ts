// The back end as the screens' stores see it, in place of the command client: every command
// answers from `answers` (nothing: null), every call is recorded in `calls`. A test file takes it with
//   vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
import { vi } from 'vitest'

export type Answer = (args: Record<string, unknown> | undefined) => unknown

export const calls: { command: string; args: Record<string, unknown> | undefined }[] = []
export const answers: Record<string, Answer> = {}

/** Forgets the calls and sets the answers to `initial`. */
export function resetBackend(initial: Record<string, Answer> = {}): void {
  calls.length = 0
  for (const command of Object.keys(answers)) delete answers[command]
  Object.assign(answers, initial)
}

export const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
  calls.push({ command, args })
  const answer = answers[command]
  return answer ? answer(args) : null
})

export const shell = vi.fn(async () => ({}))
