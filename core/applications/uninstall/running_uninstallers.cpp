#include "core/applications/uninstall/running_uninstallers.hpp"

#include <utility>

namespace quillfern::core::applications::uninstall {

RunningUninstallers::Claim& RunningUninstallers::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        application_id_ = std::move(other.application_id_);
    }
    return *this;
}

void RunningUninstallers::Claim::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (const auto found = state_->application_ids.find(application_id_); found != state_->application_ids.end())
            state_->application_ids.erase(found);
    }
    state_.reset();
}

std::optional<RunningUninstallers::Claim> RunningUninstallers::claim(std::string application_id) {
    std::lock_guard lock(state_->mutex);
    if (!state_->application_ids.insert(application_id).second) return std::nullopt;
    return Claim(state_, std::move(application_id));
}

bool RunningUninstallers::running(std::string_view application_id) const {
    std::lock_guard lock(state_->mutex);
    return state_->application_ids.contains(application_id);
}

RunningUninstallers& process_running_uninstallers() {
    static RunningUninstallers running;
    return running;
}

}  // namespace quillfern::core::applications::uninstall
