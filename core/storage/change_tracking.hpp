#pragma once
// Change tracking values: the token captured from a volume's change journal just before a scan,
// and the answer of a later read of the journal since that token. The Windows layer produces
// both (StorageScanPort::capture_change_token and read_changes_since); caches keep them to
// decide whether a snapshot of a folder still describes it.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quillfern::core::storage {

struct FilesystemChangeToken {
    std::array<std::uint8_t, 16> volume_identity{};  // stable identity of the volume at capture
    std::uint64_t journal_id = 0;                     // the journal's identifier at capture
    std::int64_t next_cursor = 0;                     // the journal's next cursor at capture

    friend bool operator==(const FilesystemChangeToken&, const FilesystemChangeToken&) = default;
};

enum class FilesystemChangeStatus : std::uint8_t { Pending = 0, Clean = 1, Changed = 2, HistoryUnavailable = 3 };

// "pending", "clean", "changed", "history_unavailable".
std::string_view change_status_word(FilesystemChangeStatus status);

// A shared, immutable answer of one journal read. `is_reusable` tells a holder whether it may
// answer later questions from this status instead of reading the journal again.
class FilesystemChangeValidation {
public:
    static FilesystemChangeValidation make(FilesystemChangeStatus status, bool reusable = false) {
        return FilesystemChangeValidation(std::make_shared<const State>(State{status, reusable}));
    }

    FilesystemChangeStatus status() const { return state_->status; }
    bool is_reusable() const { return state_->reusable; }

private:
    struct State {
        FilesystemChangeStatus status;
        bool reusable;
    };
    explicit FilesystemChangeValidation(std::shared_ptr<const State> state) : state_(std::move(state)) {}

    std::shared_ptr<const State> state_;
};

}  // namespace quillfern::core::storage
