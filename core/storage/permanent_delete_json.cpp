/*
 * Turns permanent-delete results into ordered JSON through the shared record codec, keeping
 * nlohmann-json out of the result header.
 */
#include "core/storage/permanent_delete_json.hpp"

#include "core/shared/record_codec.hpp"

namespace quillfern::core::storage::permanent_delete {

// Key names and omitted defaults are declared beside the structs, in wire_table and
// wire_omitted_defaults.
nlohmann::ordered_json to_json(const PermanentDeleteFailure& failure) { return shared::record_codec::write(failure); }
nlohmann::ordered_json to_json(const PermanentDeleteResult& result) { return shared::record_codec::write(result); }

}  // namespace quillfern::core::storage::permanent_delete
