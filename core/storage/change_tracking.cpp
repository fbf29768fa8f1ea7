/*
 * Maps each change status to a fixed word.
 */
#include "core/storage/change_tracking.hpp"

namespace quillfern::core::storage {

std::string_view change_status_word(FilesystemChangeStatus status) {
    switch (status) {
        case FilesystemChangeStatus::Pending: return "pending";
        case FilesystemChangeStatus::Clean: return "clean";
        case FilesystemChangeStatus::Changed: return "changed";
        case FilesystemChangeStatus::HistoryUnavailable: return "history_unavailable";
    }
    // Reached only by a value outside the enumeration, such as a cast 7, which then reads as
    // having no history.
    return "history_unavailable";
}

}  // namespace quillfern::core::storage
