#pragma once
// What the schema check takes from above the services: the server's own tables on the front
// end's database, and the checks that only warn.
#include <vector>

#include "server/schema_check.h"

std::vector<schema::OwnTable> OwnTables();
std::vector<schema::Advisory> Advisories();
