#pragma once
// JSON of the uninstall catalogue (brings in nlohmann-json): the catalogue in its fixed key order,
// in-memory fields left out.
#include "core/applications/uninstall/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace quillfern::core::applications::uninstall {

nlohmann::ordered_json to_json(const ApplicationUninstallCatalog& catalog);

}  // namespace quillfern::core::applications::uninstall
