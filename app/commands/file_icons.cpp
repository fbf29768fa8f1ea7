#include "app/commands/file_icons.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::file_icons {

void get_file_icons(Invocation& invocation) {
    if (!decode_arguments<GetFileIconsArgs>(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::file_icons
