import { describe, expect, it } from 'vitest'
import { keepNewest, type SystemMaintenanceJob } from '@/services/systemMaintenance'

const job = (executionId: string, revision: number, status: SystemMaintenanceJob['status']): SystemMaintenanceJob => ({
  executionId,
  scanId: 'system-maintenance-1-1',
  taskId: 'windows.maintenance.dns-cache',
  revision,
  status,
  cancelable: status !== 'finished',
  queuedAtMs: 1,
  startedAtMs: status === 'queued' ? null : 2,
  finishedAtMs: status === 'finished' ? 3 : null,
  progress: null,
  result: null,
})

describe('maintenance job updates', () => {
  it('keeps the newest revision of each execution, whatever the order of arrival', () => {
    let jobs: SystemMaintenanceJob[] = []
    for (const update of [job('a', 2, 'running'), job('b', 1, 'queued'), job('a', 4, 'finished'), job('a', 3, 'running')]) {
      jobs = keepNewest(jobs, update)
    }
    expect(jobs.map((entry) => [entry.executionId, entry.revision, entry.status])).toEqual([
      ['a', 4, 'finished'],
      ['b', 1, 'queued'],
    ])
    expect(keepNewest(jobs, job('b', 1, 'running'))).toBe(jobs)
  })
})
