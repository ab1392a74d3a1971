// Plain libmosquitto publishing, alone: the reference of the collector's MQTT
// benchmark. The same messages as the collector's outbox holds, QoS 1, the
// same properties and the same window of messages not yet acknowledged, on
// one thread driving libmosquitto's loop as the collector's link does, but
// without the journal.
//
//   collector_mqtt_bench PORT COUNT PAYLOAD_FILE TOPIC [WINDOW]
//
// Prints the seconds from the first publish to the last PUBACK.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Monotonic, so that a change of the wall clock during the run cannot bend the measured time.
double now_s() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Handed to libmosquitto as the user pointer and changed by the callbacks, which run inside step()
// on the main thread, so no lock is needed. inflight counts messages published and not yet
// acknowledged; acked ends the run.
struct run {
    long acked = 0, inflight = 0;
    bool connected = false;
};

// One turn of the network loop: waits up to 100 ms for the socket, then reads, writes and does the
// library's periodic work, stopping at the first error. POLLOUT is asked for only while output is
// waiting, since a writable socket would otherwise end the poll at once.
bool step(mosquitto *m) {
    pollfd p = {mosquitto_socket(m), static_cast<short>(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0};
    poll(&p, 1, 100);
    int rc = MOSQ_ERR_SUCCESS;
    // Errors and hang-ups go to the read as well, so that it reports them as a return code. After
    // a timeout revents is 0 and only mosquitto_loop_misc runs.
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(m, 1);
    if (rc == MOSQ_ERR_SUCCESS && (p.revents & POLLOUT)) rc = mosquitto_loop_write(m, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m);
    if (rc != MOSQ_ERR_SUCCESS) fprintf(stderr, "collector_mqtt_bench: %s\n", mosquitto_strerror(rc));
    return rc == MOSQ_ERR_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: collector_mqtt_bench PORT COUNT PAYLOAD_FILE TOPIC [WINDOW]\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const long count = atol(argv[2]);
    std::ifstream in(argv[3], std::ios::binary);
    const std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string topic = argv[4];
    const long window = argc > 5 ? atol(argv[5]) : 256;

    mosquitto_lib_init();
    run r;
    const std::string id = "tvk-bench-reference-" + std::to_string(getpid());
    mosquitto *m = mosquitto_new(id.c_str(), true, &r);
    // Message properties need MQTT 5, so the version is set before connecting.
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(m, [](mosquitto *, void *u, int rc, int, const mosquitto_property *) {
        static_cast<run *>(u)->connected = rc == 0;
    });
    mosquitto_publish_v5_callback_set(m, [](mosquitto *, void *u, int, int, const mosquitto_property *) {
        ++static_cast<run *>(u)->acked;
        --static_cast<run *>(u)->inflight;
    });
    if (mosquitto_connect_bind_v5(m, "127.0.0.1", port, 60, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "collector_mqtt_bench: cannot connect to 127.0.0.1:%d\n", port);
        return 1;
    }
    // The connect call does not wait for the broker's answer; that arrives through step(). The
    // clock starts after it, so the handshake is not measured.
    while (!r.connected)
        if (!step(m)) return 1;
    long sent = 0;
    const double t0 = now_s();
    while (r.acked < count) {
        // Fills the window, then lets step() take in acknowledgements: with WINDOW 256, publishing
        // pauses at 256 unacknowledged messages and resumes as PUBACKs lower inflight.
        while (sent < count && r.inflight < window) {
            mosquitto_property *props = nullptr;
            mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, "application/json");
            mosquitto_property_add_byte(&props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1);
            int mid = 0;
            const int rc = mosquitto_publish_v5(m, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                                1, false, props);
            // The library keeps its own copy of the properties, so the list is freed on success
            // and on failure alike.
            mosquitto_property_free_all(&props);
            if (rc != MOSQ_ERR_SUCCESS) {
                fprintf(stderr, "collector_mqtt_bench: publish: %s\n", mosquitto_strerror(rc));
                return 1;
            }
            ++sent;
            ++r.inflight;
        }
        if (!step(m)) return 1;
    }
    const double t1 = now_s();
    printf("%.6f\n", t1 - t0);
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return 0;
}
