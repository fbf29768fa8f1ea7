// The operation history: listing and clearing.
import { invoke } from './ipc/client'
import type { OperationRecord } from '@/shared/history'

export const listHistory = () => invoke<OperationRecord[]>('list_history')
export const clearHistory = () => invoke<null>('clear_history')
