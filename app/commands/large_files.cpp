#include "app/commands/large_files.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::large_files {

std::optional<FindLargeFilesArgs> decode_find_large_files(Invocation& invocation) {
    ArgumentReader args(invocation);
    FindLargeFilesArgs decoded{args.optional<std::string>("path"), args.required<std::uint64_t>("minimumBytes"),
                               args.required<bool>("refresh")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<DeleteFilesPermanentlyArgs> decode_delete_files_permanently(Invocation& invocation) {
    ArgumentReader args(invocation);
    DeleteFilesPermanentlyArgs decoded{args.required<std::uint64_t>("scanId"),
                                       args.required<std::vector<std::string>>("selectedPaths")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

void find_large_files(Invocation& invocation) {
    if (!decode_find_large_files(invocation)) return;
    unavailable::answer(invocation);
}

void delete_files_permanently(Invocation& invocation) {
    if (!decode_delete_files_permanently(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::large_files
