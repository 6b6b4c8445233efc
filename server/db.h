#pragma once
// Data access straight on libpq: named connection definitions, connections that take a session
// on first use, query objects with `:name` parameters, result sets read by column name, and a
// transaction guard. Sessions come from a bounded pool per definition (or a fresh one per
// operation when pooling is off). An operation that already holds a session never waits for
// another one, so operations may nest without deadlocking an exhausted pool.
//
// The parts: db_pool.h (definitions, pools), db_statement.h (connections,
// statements, transactions, the test switches), db_result.h (result sets and their fields).
#include "server/db_pool.h"
#include "server/db_result.h"
#include "server/db_statement.h"
