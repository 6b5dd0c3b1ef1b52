// The JSON of the listing records, and the listing built from the scanned configurations.
#include "provider/mcp/clis/records.h"

#include <utility>

#include "json/record.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::clis {

MV_JSON_RECORD(CliMcpServer) {
    static const auto d =
        json::record<CliMcpServer>("CliMcpServer", {
                                                       json::required<&CliMcpServer::key>("key"),
                                                       json::required<&CliMcpServer::name>("name"),
                                                       json::required<&CliMcpServer::scope>("scope"),
                                                       json::optional<&CliMcpServer::project>("project"),
                                                       json::required<&CliMcpServer::file>("file"),
                                                       json::optional<&CliMcpServer::command>("command"),
                                                       json::defaulted<&CliMcpServer::args>("args"),
                                                       json::optional<&CliMcpServer::url>("url"),
                                                       json::defaulted<&CliMcpServer::env>("env"),
                                                       json::required<&CliMcpServer::status>("status"),
                                                       json::defaulted<&CliMcpServer::relayed>("relayed"),
                                                       json::optional<&CliMcpServer::error>("error"),
                                                       json::defaulted<&CliMcpServer::tools>("tools"),
                                                   });
    return d;
}

MV_JSON_RECORD(CliMcpListing) {
    static const auto d =
        json::record<CliMcpListing>("CliMcpListing", {
                                                         json::required<&CliMcpListing::agent>("agent"),
                                                         json::required<&CliMcpListing::file>("file"),
                                                         json::defaulted<&CliMcpListing::servers>("servers"),
                                                     });
    return d;
}

std::vector<CliMcpListing> listing_from_scan(const std::vector<ScannedConfig>& scans, const ServerProbe& probe) {
    std::vector<CliMcpListing> out;
    out.reserve(scans.size());
    for (const ScannedConfig& scan : scans) {
        CliMcpListing listing{scan.agent, utf8::lossy(scan.file.string()), {}};
        listing.servers.reserve(scan.entries.size());
        for (const CliMcpEntry& entry : scan.entries) listing.servers.push_back(probe(entry));
        out.push_back(std::move(listing));
    }
    return out;
}

}  // namespace morvellan_server::provider::mcp::clis
