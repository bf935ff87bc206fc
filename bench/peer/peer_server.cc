// The peer of the benchmark: the smallest libjson-rpc-cpp server that answers the same two
// methods as the device-settings example with the same result objects, in process, through
// its HttpServer (libmicrohttpd with a pool of 50 threads). It does less than the example:
// no version negotiation, no access check, no user or group lookups.
//
//   peer-server PORT      serves until SIGTERM or SIGINT
//
// HttpServer 0.7.0 has no bind address and listens on every interface; the benchmark runs it
// with bind_loopback.so preloaded, which puts 127.0.0.1 in place of the wildcard address.
#include <jsonrpccpp/server.h>
#include <jsonrpccpp/server/connectors/httpserver.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace {

class Peer : public jsonrpc::AbstractServer<Peer> {
  public:
    explicit Peer(jsonrpc::HttpServer &connector) : AbstractServer<Peer>(connector) {
        bindAndAddMethod(jsonrpc::Procedure("getSupportedVersions", jsonrpc::PARAMS_BY_NAME,
                                            jsonrpc::JSON_OBJECT, nullptr),
                         &Peer::supported_versions);
        bindAndAddMethod(jsonrpc::Procedure("getDeviceInfo", jsonrpc::PARAMS_BY_NAME,
                                            jsonrpc::JSON_OBJECT, nullptr),
                         &Peer::device_info);
    }

    void supported_versions(const Json::Value &, Json::Value &result) {
        result["apiVersions"].append("1.3");
        result["apiVersions"].append("2.0");
    }

    // The 2.x shape of the example's getDeviceInfo.
    void device_info(const Json::Value &, Json::Value &result) {
        result["model"] = "KV-200";
        result["serialNumber"] = "KV200-0042-7781";
        result["firmware"]["version"] = "3.4.1";
        result["firmware"]["build"] = 1187;
        result["interfaces"].append("eth0");
        result["interfaces"].append("wlan0");
    }
};

volatile std::sig_atomic_t stop = 0;
void on_signal(int) {
    stop = 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: peer-server PORT\n";
        return 2;
    }
    jsonrpc::HttpServer connector(std::atoi(argv[1]));
    Peer peer(connector);
    if (!peer.StartListening()) {
        std::cerr << "peer-server: cannot listen on port " << argv[1] << "\n";
        return 1;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    while (!stop)
        pause();
    peer.StopListening();
    return 0;
}
