/*
 * Writes the uninstall catalogue as JSON through the record codec, driven by the catalogue's field
 * table.
 */
#include "core/applications/uninstall/catalog_json.hpp"

#include "core/shared/record_codec.hpp"

namespace quillfern::core::applications::uninstall {

nlohmann::ordered_json to_json(const ApplicationUninstallCatalog& catalog) { return shared::record_codec::write(catalog); }

}  // namespace quillfern::core::applications::uninstall
