#include "platform/win32/file_creation.hpp"

#include "platform/win32/machine.hpp"

namespace quillfern::platform::win32 {

namespace {

class Unsupported final : public FileCreation {
public:
    IoResult<FileHandle> create_file_owner_only(const WindowsPath&, const OpenRequest&) override { return not_supported(); }
    IoStatus flush_file_buffers(const FileHandle&) override { return not_supported(); }
    IoResult<bool> is_owner_only(const FileHandle&) override { return not_supported(); }

private:
    static std::unexpected<core::shared::IoError> not_supported() { return core::filesystem::win32_failure(50); }
};

}  // namespace

std::shared_ptr<FileCreation> file_creation() {
    if (auto creation = std::dynamic_pointer_cast<FileCreation>(machine()->files)) return creation;
    static const auto unsupported = std::make_shared<Unsupported>();
    return unsupported;
}

}  // namespace quillfern::platform::win32
