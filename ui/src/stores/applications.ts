// Installed applications, the leftover part: leftovers of uninstalled applications found after a
// standard clean-up scan, their selection, and their permanent deletion within a deep clean-up.
import { defineStore } from 'pinia'
import {
  cancelApplicationLeftovers,
  executeApplicationLeftovers,
  scanApplicationLeftovers,
  type ApplicationLeftoverCandidate,
  type ApplicationLeftoverExecutionResult,
  type ApplicationLeftoverScanResult,
} from '@/services/applications'
import { isCommandErrorCode, isNotAvailable } from '@/services/errors'
import { log } from '@/services/logging'
import { useAppStore } from './app'
import { useHistoryStore } from './history'

/**
 * The leftover scan runs in the background after every standard clean-up scan, unasked. Once the
 * back end said it is not available in this version it is not called again during this run.
 */
let leftoverScanNotAvailable = false

/** For tests: forget that the leftover scan was found unavailable. */
export function resetLeftoverAvailabilityForTests(): void {
  leftoverScanNotAvailable = false
}

const sum = (values: readonly number[]) => values.reduce((total, value) => total + value, 0)

/** The leftover result without the candidates whose deletion completed or released bytes. */
export function leftoversAfterDeletion(
  leftovers: ApplicationLeftoverScanResult,
  deletion: ApplicationLeftoverExecutionResult,
): ApplicationLeftoverScanResult {
  if (deletion.dryRun) return leftovers
  const removed = new Set(
    deletion.actions
      .filter((action) => action.status === 'completed' || action.releasedBytes > 0)
      .map((action) => action.candidateId),
  )
  const candidates = leftovers.candidates.filter((candidate) => !removed.has(candidate.candidateId))
  return {
    ...leftovers,
    candidates,
    totalBytes: sum(candidates.map((candidate) => candidate.bytes)),
    totalFileCount: sum(candidates.map((candidate) => candidate.fileCount)),
  }
}

export const useApplicationsStore = defineStore('applications', {
  state: () => ({
    leftovers: null as ApplicationLeftoverScanResult | null,
    leftoverScanning: false,
    selectedLeftoverIds: [] as string[],
    leftoverDeleting: false,
    leftoverCancelling: false,
    leftoverResult: null as ApplicationLeftoverExecutionResult | null,
  }),
  getters: {
    leftoverCandidates: (state): ApplicationLeftoverCandidate[] => state.leftovers?.candidates ?? [],
    selectedLeftovers(): ApplicationLeftoverCandidate[] {
      const selected = new Set(this.selectedLeftoverIds)
      return this.leftoverCandidates.filter((candidate) => selected.has(candidate.candidateId))
    },
  },
  actions: {
    setLeftovers(leftovers: ApplicationLeftoverScanResult | null): void {
      this.leftovers = leftovers
      this.selectedLeftoverIds = (leftovers?.candidates ?? [])
        .filter((candidate) => candidate.defaultSelected)
        .map((candidate) => candidate.candidateId)
    },

    /** The background leftover scan; a feature not available yet is dropped silently, never shown as a failure. */
    async scanLeftovers(): Promise<void> {
      if (this.leftoverScanning || leftoverScanNotAvailable) return
      this.leftoverScanning = true
      try {
        this.setLeftovers(await scanApplicationLeftovers())
      } catch (error) {
        if (isNotAvailable(error)) {
          leftoverScanNotAvailable = true
          this.setLeftovers(null)
          log.info('cleanup', 'leftover_scan_not_available')
        } else {
          useAppStore().reportError(error)
        }
      } finally {
        this.leftoverScanning = false
      }
    },

    clearLeftoverResults(): void {
      this.setLeftovers(null)
      this.leftoverResult = null
    },

    setLeftoversSelected(candidateIds: readonly string[], selected: boolean): void {
      const rest = this.selectedLeftoverIds.filter((id) => !candidateIds.includes(id))
      this.selectedLeftoverIds = selected ? [...rest, ...candidateIds] : rest
    },

    /** Deletes the candidates as reviewed; null when it failed (reported unless cancelled on request). */
    async deleteLeftoversPermanently(
      candidates: readonly ApplicationLeftoverCandidate[],
      deepCleanupOperationId: string,
      dryRun = false,
    ): Promise<ApplicationLeftoverExecutionResult | null> {
      if (this.leftoverDeleting || candidates.length === 0) return null
      this.leftoverDeleting = true
      this.leftoverCancelling = false
      try {
        const result = await executeApplicationLeftovers(
          candidates.map((candidate) => ({
            candidateId: candidate.candidateId,
            expectedBytes: candidate.bytes,
            expectedFileCount: candidate.fileCount,
            expectedSnapshotFingerprint: candidate.snapshotFingerprint,
          })),
          dryRun,
          deepCleanupOperationId,
        )
        this.leftoverResult = result
        if (this.leftovers) this.setLeftovers(leftoversAfterDeletion(this.leftovers, result))
        if (result.historySaved) void useHistoryStore().refresh({ silent: true })
        return result
      } catch (error) {
        if (!(this.leftoverCancelling && isCommandErrorCode(error, 'operationCancelled'))) useAppStore().reportError(error)
        return null
      } finally {
        this.leftoverDeleting = false
      }
    },

    async cancelLeftoverDeletion(): Promise<void> {
      if (!this.leftoverDeleting || this.leftoverCancelling) return
      this.leftoverCancelling = true
      try {
        await cancelApplicationLeftovers()
      } catch (error) {
        this.leftoverCancelling = false
        throw error
      }
    },
  },
})
