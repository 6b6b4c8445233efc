#include "app/own_tables.h"

#include <string>

#include "services/coupon/fill_journal.h"

// The fill journal (with the count of the fill moves it has unsettled) and the give-backs of
// cancellations.
std::vector<schema::OwnTable> OwnTables() {
    return {
        {"Fill journal", fill_journal::kTable, fill_journal::TableDdl(),
         [] {
             const auto open = fill_journal::OpenRecords();
             return (open ? std::to_string(*open) : std::string("?")) + " fill move(s) unsettled";
         }},
        {"Fill give-backs", fill_journal::kIntentTable, fill_journal::IntentTableDdl(), {}},
    };
}
