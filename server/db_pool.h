#pragma once
// Connection definitions and their pools of sessions: a bounded pool per definition (a fresh
// session per operation when pooling is off).
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace db {

// The two connection definitions: the ERP's database and the front end's.
inline constexpr const char* kErp = "CONEXAO_SERVIDOR_QUIVAR_ESTOQUE";
inline constexpr const char* kFrontEnd = "CONEXAO_SERVIDOR_DBBEXLORLOC";

struct PoolOptions {
    bool enabled = true;
    int size = 24;
    int waitMs = 10000;
    int statementTimeoutMs = 60000;
    int connectTimeoutS = 10;
};

struct PoolStats {
    std::string definition;
    int inUse = 0;
    int idle = 0;
    std::uint64_t waited = 0;    // acquisitions that had to wait for a session
    std::uint64_t timedOut = 0;  // waits that ended without a session
    int extras = 0;              // extra sessions of nested operations in use
};

class Pool;
struct Session;

class ConnectionManager {
public:
    static ConnectionManager& Instance();

    void SetOptions(const PoolOptions& options);  // applies to definitions added afterwards
    void Close();                                 // drops every definition and idle session
    // Parameters as "Name=Value" lines: DriverID, Database, User_Name, Password, Server, Port.
    void AddConnectionDef(const std::string& name, const std::string& driverId,
                          const std::vector<std::string>& params);
    void Open();

    std::shared_ptr<Pool> PoolFor(std::string_view name) const;
    // Changes whenever the definitions change (what was read through them may be stale).
    std::uint64_t Generation() const { return generation_.load(); }
    std::vector<PoolStats> Stats() const;

private:
    mutable std::mutex mutex_;
    PoolOptions options_;
    std::unordered_map<std::string, std::shared_ptr<Pool>> pools_;
    bool open_ = false;
    std::atomic<std::uint64_t> generation_{0};
};

// Whether the definition's sessions are pooled (false also for an unknown definition).
bool IsPooled(std::string_view definition);

// A database session of its own for the caller (who PQfinishes it), opened with the options of
// the definition's pooled sessions; throws EDatabaseError when it cannot be opened. Counted in
// no pool.
PGconn* OpenDedicatedSession(std::string_view definition);

// Registers the ERP and front-end definitions from ConfiguracaoConexao and Settings.
void RegisterConnectionDefinitions();

}  // namespace db
