#pragma once
// Check digits of the identifications an NFC-e carries: CNPJ and CPF (punctuation ignored) and
// the state registration (IE) of the states whose rule is known here; and what the emitter's
// registration says of its own, for the operator's checks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {
class Connection;
}

// 14 digits (8 of the company, 4 of the branch, 2 check digits), not all the same digit.
bool CnpjValido(std::string_view cnpj);
// 11 digits (9 and 2 check digits), not all the same digit.
bool CpfValido(std::string_view cpf);

enum class InscricaoEstadual { Valida, Invalida, SemRegra };
// The state registration `ie` of state `uf` ("SP"); SemRegra for a state whose rule is not known
// here, and for "ISENTO".
InscricaoEstadual VerificarInscricaoEstadual(std::string_view uf, std::string_view ie);

// What is wrong with the emitter's CNPJ and state registration (the row the documents are made
// from): one text per problem, none when both are right. From the database: the first row of
// arqemitentes, nothing when there is none (an installation that issues no NFC-e).
std::vector<std::string> ProblemasEmitente(const std::string& cgcemp, const std::string& insemp,
                                           const std::string& estemp);
std::optional<std::vector<std::string>> ProblemasEmitente(db::Connection& c);
