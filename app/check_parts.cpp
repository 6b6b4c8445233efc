#include "app/check_parts.h"

#include <ostream>
#include <string>

#include "server/db.h"
#include "services/coupon/fill_journal.h"
#include "services/nfce/documentos.h"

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

namespace {
// The emitter's CNPJ and state registration: wrong check digits are warned of (the documents
// would be refused by the authority), the check itself does not fail for them.
void CheckEmitter(std::ostream& out) {
    try {
        db::Connection c(db::kErp);
        const auto problems = ProblemasEmitente(c);
        if (!problems) {
            out << "NFC-e emitter (ERP database): none in arqemitentes\n";
            return;
        }
        out << "NFC-e emitter (ERP database): "
            << (problems->empty() ? "CNPJ and state registration with valid check digits" : "check digits wrong")
            << "\n";
        for (const std::string& p : *problems) out << "  warning: " << p << "\n";
    } catch (const std::exception& e) {
        out << "NFC-e emitter (ERP database): cannot check: " << e.what() << "\n";
    }
}
}  // namespace

std::vector<schema::Advisory> Advisories() { return {CheckEmitter}; }
