// The collector's MQTT decisions that stand alone: the command topics and
// ids, what a send command carries, the response topics it may name, the
// states' keys (what may wait for the refresh), base64, and the journal's
// outbox: written with the event it reports, its order kept however much is
// removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tools/collector/base64.h"
#include "tools/collector/events.h"
#include "tools/collector/journal.h"
#include "tools/collector/mqtt_messages.h"
#include "tools/collector/secret_files.h"

namespace tvk::collector {
namespace {

// Checks the collector's MQTT decisions in two groups. The first calls parsing and formatting
// functions directly: topics, command ids, send payloads, base64 and the state keys that decide
// whether a change is published at once. The second works on a journal in a temporary directory,
// following rows through the outbox and commands through their states, with a small stager that
// ties each emitted event to an outbox row. The secret file tests at the end need only the
// temporary directory. All topics are judged against this one root, tarvik/site.
const mqtt_topics T{"tarvik/site"};

TEST(CommandTopics, SplitIntoLineStationAndAction) {
    std::string line, station, action;
    ASSERT_TRUE(T.parse_command("tarvik/site/north/ST0001/send", line, station, action));
    EXPECT_EQ(line + "|" + station + "|" + action, "north|ST0001|send");
    // Exactly three levels must follow the root and none may be empty. The sitex case shows that
    // the root is matched as whole levels, not as a leading piece of text.
    for (const char *bad : {"tarvik/site/north/ST0001", "tarvik/site/north/ST0001/send/x", "tarvik/other/north/S/send",
                            "tarvik/sitex/north/S/send", "tarvik/site//S/send", "tarvik/site/north//send"})
        EXPECT_FALSE(T.parse_command(bad, line, station, action)) << bad;
}

TEST(ResponseTopics, OutsideTheCollectorsTreeOnly) {
    EXPECT_EQ(response_topic_problem(T, "clients/abc/replies"), "");
    EXPECT_EQ(response_topic_problem(T, "tarvik/sitex/replies"), "") << "a sibling tree is not the collector's";
    // The root itself counts as inside the tree. The + and # are MQTT wildcards, valid in a
    // subscription but not in a publish, and the byte 0xff cannot occur in UTF-8, which MQTT
    // topics must be.
    const std::pair<std::string, const char *> bad[] = {
        {"tarvik/site/collector/state", "inside the collector's own topics"},
        {"tarvik/site", "inside"},
        {"clients/+/replies", "not a topic one can publish to"},
        {"clients/#", "not a topic one can publish to"},
        {"", "1 to 1024 bytes"},
        {std::string(2000, 'a'), "1 to 1024 bytes"},
        {"bad\xff", "not a topic one can publish to"},
    };
    for (const auto &[topic, words] : bad)
        EXPECT_NE(response_topic_problem(T, topic).find(words), std::string::npos) << topic;
}

TEST(CommandIds, FromThePayloadElseTheCorrelationData) {
    std::string why;
    EXPECT_EQ(command_id(json{{"id", "c-1"}}, "corr", why), "c-1") << "the payload's id first";
    // Correlation data is arbitrary bytes, so it becomes an id as hex: 00 ff gives 0x00ff. The
    // explicit length 2 keeps the leading NUL, which would otherwise end the string at once.
    EXPECT_EQ(command_id(json{{"schema", 1}}, std::string("\x00\xff", 2), why), "0x00ff");
    EXPECT_EQ(command_id(json::parse("[1]"), "ab", why), "0x6162") << "a payload that is no object: the correlation data";
    // An id that is present but unusable is an error of its own. The limit is 128 bytes, so 129 is
    // the first length refused.
    const std::pair<json, const char *> bad[] = {
        {json{{"schema", 1}}, "needs an id"},
        {json{{"id", 7}}, "must be a string"},
        {json{{"id", ""}}, "must be a string"},
        {json{{"id", std::string(129, 'x')}}, "1 to 128 bytes"},
    };
    for (const auto &[body, words] : bad) {
        // Cleared for each case, so that a message left by the case before cannot satisfy the
        // search below.
        why.clear();
        EXPECT_EQ(command_id(body, "", why), "");
        EXPECT_NE(why.find(words), std::string::npos) << body.dump() << ": " << why;
    }
    why.clear();
    // Correlation data of 129 bytes is refused, not cut short, since two long values could share
    // their beginning.
    EXPECT_EQ(command_id(json{{"schema", 1}}, std::string(129, 'c'), why), "");
    EXPECT_NE(why.find("correlation data is longer"), std::string::npos);
}

TEST(SendCommands, FilesDecodedOrTheProblemNamed) {
    std::vector<queued_content> files;
    std::string why;
    ASSERT_TRUE(send_files(json::parse(R"({"files": [{"name": "A.BIN", "base64": "AAH/"}, {"name": "E.DAT", "base64": ""}]})"),
                           files, why))
        << why;
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "A.BIN");
    // AAH/ stands for the values 0, 0, 7 and 63, whose 24 bits are the bytes 00 01 ff. Empty
    // base64, as in E.DAT, is a valid empty file and no error.
    EXPECT_EQ(files[0].bytes, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(files[1].bytes, "");
    // In the last row both files have bad base64, and the problem names the first, by index and by
    // name.
    const std::pair<const char *, const char *> bad[] = {
        {R"({})", "a send needs \"files\""},
        {R"({"files": []})", "a send needs \"files\""},
        {R"({"files": "A.BIN"})", "a send needs \"files\""},
        {R"({"files": [{"name": "A.BIN"}]})", "files[0] must be"},
        {R"({"files": [{"name": 1, "base64": ""}]})", "files[0] must be"},
        {R"({"files": [{"name": "A.BIN", "base64": "AA"}, {"name": "B.BIN", "base64": "A==="}]})", "files[0] (A.BIN)"},
    };
    for (const auto &[text, words] : bad) {
        why.clear();
        EXPECT_FALSE(send_files(json::parse(text), files, why)) << text;
        EXPECT_NE(why.find(words), std::string::npos) << text << ": " << why;
    }
}

TEST(Base64, RoundTripAndStrictDecoding) {
    // The lengths cover every remainder modulo 3, and so no padding, one = and two, along with NUL
    // and high bytes.
    for (const std::string &bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                     std::string("\x00\xff\x10\x80", 4), std::string(1000, '\x7f')}) {
        std::string back;
        ASSERT_TRUE(base64_decode(base64_encode(bytes), back));
        EXPECT_EQ(back, bytes);
    }
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    std::string out;
    // Nothing is forgiven: missing padding, a line break, = anywhere but at the end, a whole group
    // of padding, and a character outside the alphabet are each refused.
    for (const char *bad : {"Zm9", "Zm9v\n", "Zm=v", "=Zm9", "Zm9v====", "Zm*v", "Zg=A"})
        EXPECT_FALSE(base64_decode(bad, out)) << bad;
}

TEST(StateKeys, WhatMovesByItselfIsLeftOut) {
    station_state s;
    s.line = "north";
    s.id = "ST0001";
    s.online = true;
    s.last_seen = 1000;
    std::string key1, key2;
    const std::string a = station_message(s, &key1);
    // Only last_seen moves, so the message text changes while its key does not. Comparing keys
    // instead of messages keeps every poll from causing a publish.
    s.last_seen = 2000;
    const std::string b = station_message(s, &key2);
    EXPECT_NE(a, b);
    EXPECT_EQ(key1, key2) << "last_seen alone waits for the refresh";
    s.online = false;
    station_message(s, &key2);
    EXPECT_NE(key1, key2) << "going offline is sent at once";

    line_state l;
    l.name = "north";
    l.status = "up";
    line_message(l, 2, 1, &key1);
    l.counters.polls = 99;
    l.last_cycle_ms = 1234;
    line_message(l, 2, 1, &key2);
    EXPECT_EQ(key1, key2) << "the counters alone wait";
    // Only the last argument changes, from 1 to 2, so the key must contain that count.
    line_message(l, 2, 2, &key2);
    EXPECT_NE(key1, key2) << "a station more online is sent at once";
    l.status = "down";
    // The count is back at 1, so the changed status alone has to account for the different key.
    line_message(l, 2, 1, &key2);
    EXPECT_NE(key1, key2);
}

class OutboxTest : public test::temp_dir_test {
protected:
    void SetUp() override {
        // The base class goes first because path() needs its temporary directory. A failed ASSERT
        // here makes GoogleTest skip the test body, so no test runs on a journal that did not
        // open.
        test::temp_dir_test::SetUp();
        std::string why;
        ASSERT_TRUE(j.open(path("j.sqlite"), why)) << why;
    }
    journal j;
};

TEST_F(OutboxTest, IdsAreNeverTakenAgainSoTheLinksPlaceHolds) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(j.add_outbox({0, "t/events", "{}", false, {}}));
    j.remove_outbox(ids);
    EXPECT_EQ(j.outbox_count(), 0);
    const int64_t next = j.add_outbox({0, "t/events", "{\"n\":4}", true, std::string("\x00\x01", 2)});
    // A reader asks for rows after the last id it handled, so a reused id would never be seen.
    // SQLite by itself may start again at 1 once a table is empty.
    EXPECT_GT(next, ids.back()) << "an empty outbox must not hand out an id the link has passed";
    std::vector<outbox_row> after = j.outbox_after(ids.back(), 10);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].payload, "{\"n\":4}");
    EXPECT_TRUE(after[0].retain);
    EXPECT_EQ(after[0].correlation, std::string("\x00\x01", 2));
}

// Stages every event as one outbox row.
struct staging : stager {
    journal &j;
    int staged_calls = 0;
    explicit staging(journal &jj) : j(jj) {}
    // The payload is the event's id in decimal, which lets a test match an outbox row to the event
    // it came from.
    void stage_event(const event_row &e) override { j.add_outbox({0, "t/events", std::to_string(e.id), false, {}}); }
    void stage_file(const file_row &, const std::string &) override {}
    void staged() override { ++staged_calls; }
};

TEST_F(OutboxTest, AnEventAndItsMessageAreJournaledTogether) {
    event_bus bus(j);
    bus.set_log(false);
    staging s(j);
    bus.set_stager(&s);
    const int64_t id = bus.emit("test", "north", "", "one");
    std::vector<outbox_row> rows = j.outbox_after(0, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].payload, std::to_string(id));
    EXPECT_EQ(s.staged_calls, 1);
    // Inside a transaction that rolls back, neither stays.
    {
        // No commit follows, so the end of the block rolls back both the event and the row staged
        // for it. The emit inside must join this transaction and not commit on its own.
        journal::transaction outer(j);
        bus.emit("test", "north", "", "two");
    }
    EXPECT_EQ(j.outbox_count(), 1);
    EXPECT_EQ(j.last_event_id(), id);
    {
        journal::transaction outer(j);
        bus.emit("test", "north", "", "three");
        EXPECT_TRUE(outer.commit());
    }
    EXPECT_EQ(j.outbox_count(), 2);
    // The stager was declared after the bus and is destroyed before it, so the bus is made to let
    // go of the pointer first.
    bus.set_stager(nullptr);
}

TEST_F(OutboxTest, ACommandIsKeyedByItsTopicAndId) {
    command_row c;
    c.topic = "t/north/S1/send";
    c.command_id = "c-1";
    c.digest = "d";
    c.line = "north";
    c.station = "S1";
    c.action = "send";
    c.state = "accepted";
    c.reply_topic = "r";
    ASSERT_GT(j.add_command(c), 0);
    command_row again = c;
    // A repeat is answered with 0 and not with a new row, so a command delivered twice can be
    // recognised and carried out once.
    EXPECT_EQ(j.add_command(again), 0) << "one id is one command on its topic";
    command_row elsewhere = c;
    elsewhere.topic = "t/north/S2/send";
    EXPECT_GT(j.add_command(elsewhere), 0) << "another topic, another command";
    c.state = "done";
    c.reply = "{\"status\":\"queued\"}";
    j.finish_command(c);
    EXPECT_EQ(j.command(c.topic, "c-1")->reply, c.reply);
    // Only the command on the S2 topic is left in this state: the first is done and the repeat was
    // never stored.
    EXPECT_EQ(j.commands_in_state("accepted").size(), 1u);
}

class SecretTest : public test::temp_dir_test {
protected:
    std::string secret(const std::string &text, mode_t mode, std::string &problem) {
        write_file("s", text);
        // Setting the mode after writing makes it exact, whatever the umask did when the file was
        // created.
        chmod(path("s").c_str(), mode);
        problem.clear();
        return read_secret_file(path("s"), problem);
    }
};

TEST_F(SecretTest, OneLineThatOnlyItsOwnerMayRead) {
    std::string why;
    // Only the line ending is removed, LF here and CR LF below; the space inside the secret stays.
    EXPECT_EQ(secret("pass word\n", 0600, why), "pass word");
    EXPECT_EQ(why, "");
    EXPECT_EQ(secret("pw\r\n", 0400, why), "pw");
    // Any permission for group or others is refused, write as well as read. A lone line break
    // counts as empty, and a second line is an error, not ignored.
    const std::tuple<std::string, mode_t, const char *> bad[] = {
        {"pw\n", 0640, "mode 0640"}, {"pw\n", 0604, "mode 0604"}, {"pw\n", 0620, "mode 0620"},
        {"", 0600, "is empty"},      {"\n", 0600, "is empty"},    {"one\ntwo\n", 0600, "one line"},
    };
    for (const auto &[text, mode, words] : bad) {
        EXPECT_EQ(secret(text, mode, why), "");
        EXPECT_NE(why.find(words), std::string::npos) << why;
        EXPECT_EQ(why.find("one\ntwo"), std::string::npos) << "the secret never appears in a problem";
    }
}

}  // namespace
}  // namespace tvk::collector
