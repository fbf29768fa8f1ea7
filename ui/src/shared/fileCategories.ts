// File categories by extension, for the filters of the large-file and duplicate lists.

export const FILE_CATEGORIES = ['video', 'audio', 'image', 'document', 'archive', 'aiModel', 'other'] as const
export type FileCategory = (typeof FILE_CATEGORIES)[number]
export type FileCategoryFilter = 'all' | FileCategory

const EXTENSIONS: Record<Exclude<FileCategory, 'other'>, readonly string[]> = {
  video: ['mp4', 'mov', 'mkv', 'avi', 'wmv', 'webm', 'm4v', 'mpg', 'mpeg', 'flv', '3gp'],
  audio: ['mp3', 'wav', 'flac', 'aac', 'm4a', 'ogg', 'wma', 'aiff', 'opus'],
  document: ['pdf', 'doc', 'docx', 'odt', 'rtf', 'txt', 'md', 'epub', 'xls', 'xlsx', 'ods', 'csv', 'ppt', 'pptx', 'odp'],
  archive: ['zip', '7z', 'rar', 'tar', 'gz', 'bz2', 'xz', 'tgz'],
  aiModel: ['safetensors', 'gguf', 'ggml', 'onnx', 'ort', 'tflite', 'mlmodel', 'keras', 'pt', 'pth', 'ckpt'],
  image: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'heic', 'tiff', 'bmp', 'svg', 'ico', 'avif', 'dng', 'cr2', 'cr3', 'nef', 'arw', 'orf', 'rw2'],
}

const CATEGORY_BY_EXTENSION = new Map<string, FileCategory>(
  Object.entries(EXTENSIONS).flatMap(([category, extensions]) =>
    extensions.map((extension) => [extension, category as FileCategory] as const),
  ),
)

/** The lowercased text after the last dot; null for a name that starts or ends with its only dot run. */
export function fileExtension(name: string): string | null {
  const dot = name.lastIndexOf('.')
  if (dot <= 0 || dot === name.length - 1) return null
  return name.slice(dot + 1).toLowerCase()
}

export function fileCategory(name: string): FileCategory {
  const extension = fileExtension(name)
  return (extension && CATEGORY_BY_EXTENSION.get(extension)) || 'other'
}

/** How many items fall in each category, and in all. */
export function categoryCounts<T>(items: readonly T[], categoryOf: (item: T) => FileCategory): Record<FileCategoryFilter, number> {
  const counts = Object.fromEntries([['all', items.length], ...FILE_CATEGORIES.map((category) => [category, 0])]) as Record<
    FileCategoryFilter,
    number
  >
  for (const item of items) counts[categoryOf(item)] += 1
  return counts
}
