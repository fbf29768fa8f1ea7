/*
 * Creates a uniquely named directory and deletes it recursively on destruction.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quillfern::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillfern-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern then holds the created name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports file-system failures through ec instead of throwing from a
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace quillfern::test
