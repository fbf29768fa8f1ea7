#pragma once
// One deleting operation over many items (a rule's walk, a batch of chosen copies or large files).
// While a DeletionOperation lives on a thread, the permanent-delete engine calls made there:
// - validate the folders on the way to the items once for the whole operation instead of once per
//   item (filesystem::OperationScope);
// - gather the staging journal's bookkeeping (staging_journal::Batch);
// - keep the staging directory of the last item's folder for the next item of the same folder: it
//   is used again only while it is still the directory created (its identity) and no link, each
//   item journaled before it moves in, moved in under the same name and checked as ever. It is
//   removed as soon as an item of another folder comes, when `settle` is called and when the
//   operation ends, so a folder the operation empties is empty when its own removal comes;
// - hold the folders of the items it opens by path (open_target) open for the next items of the
//   same folders (the most recent few): a folder is validated name by name once, and for each
//   item it is checked through its handle to be still the same real directory at the same place
//   (storage::still_at) before the item is opened relative to it (open_target_in); a folder that
//   fails the check is let go and the item is opened by its path as ever.
// Every check of each item is still made.
//
//   const permanent_delete::DeletionOperation operation(files);
//   for (...) permanent_delete::require_file_or_directory(...);
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "core/storage/staging_journal.hpp"

#include <memory>

namespace quillfern::core::storage::permanent_delete {

class DeletionOperation {
public:
    explicit DeletionOperation(filesystem::FileSystem& files);
    ~DeletionOperation();
    DeletionOperation(const DeletionOperation&) = delete;
    DeletionOperation& operator=(const DeletionOperation&) = delete;

    // Removes the staging directory kept for the next item, if any: for a caller about to read a
    // folder that the last deleted item lay in.
    void settle();

    struct KeptStaging;  // the engine's own
    struct HeldFolders;  // the engine's own

private:
    friend struct OperationAccess;
    filesystem::FileSystem& files_;
    filesystem::OperationScope folders_;
    staging_journal::Batch journal_;
    std::unique_ptr<KeptStaging> kept_;
    std::unique_ptr<HeldFolders> held_;
    DeletionOperation* enclosing_;
};

}  // namespace quillfern::core::storage::permanent_delete
