#pragma once
// Sockets, FIFOs and devices as the file system shows them: reparse points whose tag is one of
// the tags Windows gives an AF_UNIX socket and the special files of the Linux subsystem. They
// hold no data and name nothing else, so there is nothing in them to read, follow or measure:
// a scan neither counts them nor reports them as entries it could not read.
#include "core/filesystem/attributes.hpp"

#include <cstdint>

namespace quillfern::core::filesystem {

constexpr bool is_special_file_tag(std::uint32_t tag) {
    return tag == reparse_tag::af_unix || tag == reparse_tag::lx_fifo || tag == reparse_tag::lx_chr ||
           tag == reparse_tag::lx_blk;
}

constexpr bool is_special_file(std::uint32_t attributes, std::uint32_t tag) {
    return (attributes & file_attribute::reparse_point) != 0 && (attributes & file_attribute::directory) == 0 &&
           is_special_file_tag(tag);
}

}  // namespace quillfern::core::filesystem
