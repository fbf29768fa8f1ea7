// Volumes.
import { invoke } from './ipc/client'

export interface VolumeInfo {
  name: string
  mountPoint: string
  totalBytes: number
  availableBytes: number
  usedBytes: number
}

export const getSystemDisk = () => invoke<VolumeInfo>('get_system_disk')
export const listDisks = () => invoke<VolumeInfo[]>('list_disks')
