// The shared progress payload of long scans.
export interface OperationProgress {
  operationId: number
  currentStage: string
  currentPath: string | null
  itemsScanned: number
  bytesScanned: number
  completedSteps: number
  totalSteps: number
  foundItems: number
  foundBytes: number
  elapsedMs: number
}

/** Step progress in percent, or null when the bar is indeterminate. */
export function stepPercent(progress: OperationProgress | null, showSteps: boolean): number | null {
  if (!showSteps || !progress || !(progress.totalSteps > 0)) return null
  return Math.min(100, (progress.completedSteps / progress.totalSteps) * 100)
}

/** The translation key of a stage's name ("loading.stages.hashingFiles"); null without a stage. */
export function stageKey(stage: string | undefined | null): string | null {
  return stage ? `loading.stages.${stage}` : null
}
