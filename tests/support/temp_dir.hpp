#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes away.
#include <filesystem>

namespace quillfern::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quillfern::test
