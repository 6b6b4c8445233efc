#pragma once
// The key-consultation address of each state's NFC-e (the table and its source in the .cpp).
#include <string_view>

// The address for the state given by its letters ("SP") or its IBGE code ("35"), for production
// or homologation; empty for an unknown state.
std::string_view UrlConsultaChave(std::string_view ufOuCodigo, bool homologacao);
