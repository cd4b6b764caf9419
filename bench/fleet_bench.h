#pragma once
// What the fleet benchmarks share: two nodes on one real nats-server, and the floor of a message
// through that server (a bare JetStream publish-ack and a pull consumer's fetch and ack, in this
// process, with nothing of vyr around them). Header only: every .cpp in this folder is a program.
#include <nats/nats.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench_stats.h"

namespace vyr::bench {

/// Milliseconds of `runs` messages, one at a time: publish with a message id and wait for the
/// stream's acknowledgement, fetch it through a durable pull consumer, acknowledge it. The stream
/// is set up as the fleet's own message stream is (file storage, work-queue retention).
inline std::optional<std::vector<double>> jetstream_round_trips(const std::string& url, int runs) {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    natsSubscription* sub = nullptr;
    std::vector<double> ms;
    bool ok = natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK && natsConnection_JetStream(&js, nc, nullptr) == NATS_OK;
    if (ok) {
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = "BENCH_FLOOR";
        const char* subjects[] = {"bench.floor.>"};
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        config.Retention = js_WorkQueuePolicy;
        config.Storage = js_FileStorage;
        jsStreamInfo* info = nullptr;
        ok = js_AddStream(&info, js, &config, nullptr, nullptr) == NATS_OK;
        jsStreamInfo_Destroy(info);
    }
    if (ok) {
        jsSubOptions options;
        jsSubOptions_Init(&options);
        options.Stream = "BENCH_FLOOR";
        options.Config.AckPolicy = js_AckExplicit;
        ok = js_PullSubscribe(&sub, js, "bench.floor.n2", "bench-floor", nullptr, &options, nullptr) == NATS_OK;
    }
    for (int i = 0; ok && i < runs; ++i) {
        const std::string body = "floor message " + std::to_string(i);
        const std::string id = "floor-" + std::to_string(i);
        const auto start = std::chrono::steady_clock::now();
        jsPubOptions pub;
        jsPubOptions_Init(&pub);
        pub.MsgId = id.c_str();
        jsPubAck* ack = nullptr;
        ok = js_Publish(&ack, js, "bench.floor.n2", body.data(), static_cast<int>(body.size()), &pub, nullptr) == NATS_OK;
        jsPubAck_Destroy(ack);
        natsMsgList list{nullptr, 0};
        ok = ok && natsSubscription_Fetch(&list, sub, 1, 5000, nullptr) == NATS_OK && list.Count == 1;
        if (ok) natsMsg_Ack(list.Msgs[0], nullptr);
        natsMsgList_Destroy(&list);
        if (ok) ms.push_back(ms_between(start, std::chrono::steady_clock::now()));
    }
    natsSubscription_Destroy(sub);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    if (!ok) return std::nullopt;
    return ms;
}

}  // namespace vyr::bench
