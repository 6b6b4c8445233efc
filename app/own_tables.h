#pragma once
// The server's own tables on the front end's database, as the schema check lists them.
#include <vector>

#include "server/schema_check.h"

std::vector<schema::OwnTable> OwnTables();
