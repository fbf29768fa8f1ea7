#include "core/filesystem/protected_places.hpp"

#include "core/shared/unicode.hpp"

#include <algorithm>

namespace quillfern::core::filesystem {

bool is_user_folder_name(std::string_view name) {
    return std::ranges::any_of(user_folder_names, [name](std::string_view known) { return shared::unicode::ascii_iequals(name, known); });
}

}  // namespace quillfern::core::filesystem
