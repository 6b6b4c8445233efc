#pragma once
// The set-up window shown when "DOZADENFCE.INI" is missing: the two server addresses and database
// names, "Gravar" and "Cancelar". The form's rules live in SetupForm; the terminal drawing in
// ShowSetupWindow.
#include <string>

struct TFrmConfConexao {
    // The four edit boxes, with their default texts.
    std::string edtIpServer;
    std::string edtDataBaseServer = "QUIVAR_ESTOQUE";
    std::string edtIpDBBexlor;
    std::string edtDataBaseDBBexlor = "DBBEXLORLOC";

    // Filled only by a successful Gravar.
    std::string HostServer, DataBaseServer, HostDBBexlor, DataBaseDBBexlor;

    enum class Control { IpServer, DataBaseServer, IpDBBexlor, DataBaseDBBexlor, Cancelar, Gravar };
    // Validates and copies the edit texts. Returns the message to show (and sets `focus` to the
    // box to fix), or the empty text when the window may close with OK.
    std::string Gravar(Control& focus);
};

inline constexpr const char* kSetupCaption = "Configurar Conexão de Acesso";
inline constexpr const char* kSetupClosing = "O sistema será fechado para que grave suas informações !";

// The exit status of a program started without its configuration and without a terminal to ask
// for it (sysexits' EX_CONFIG): the service unit does not restart on it.
inline constexpr int kExitConfiguration = 78;

// Whether the set-up window can be shown (standard input and output are a terminal).
bool HaveTerminal();
// The line that names the missing file and the non-interactive ways to configure the program.
std::string MissingConfigurationText(const std::string& path);

// The configuration check: loads the file when it exists (true); otherwise shows the window,
// saves on "Gravar", and returns false. Without a terminal, prints MissingConfigurationText and
// returns false as after "Cancelar".
bool ConfigurationCheck(const std::string& path);

// Writes the file as "Gravar" would, with the database names as given (PostgreSQL tells upper
// from lower case; the window's upper-casing is only a typing aid of its boxes) and the port
// given, 8170 when empty. Returns the refusal message, or empty on success.
std::string SetupFromArguments(const std::string& path, const std::string& erpHost,
                               const std::string& erpDb, const std::string& feHost,
                               const std::string& feDb, const std::string& port = "");
