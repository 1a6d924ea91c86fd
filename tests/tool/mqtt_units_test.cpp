// The --mqtt URL, topic names and camera names, without a broker.
#include <gtest/gtest.h>

#include "mqtt_publisher.h"

using namespace pelmora_tool;

namespace {

TEST(MqttUrl, GoodUrlsGiveHostPortUserAndPrefix) {
    struct Case {
        const char* url;
        bool tls;
        const char* user;
        const char* host;
        int port;
        const char* prefix;
    };
    const Case cases[] = {
        {"mqtt://broker", false, "", "broker", 1883, "pelmora"},
        {"mqtts://broker", true, "", "broker", 8883, "pelmora"},
        {"mqtt://cam@10.0.0.2:1884/site/cams/", false, "cam", "10.0.0.2", 1884, "site/cams"},
        {"mqtts://a%40b@[::1]:9000/x", true, "a@b", "::1", 9000, "x"},
        {"mqtt://[fe80::1]", false, "", "fe80::1", 1883, "pelmora"},
        {"mqtt://h/caf%C3%A9", false, "", "h", 1883, "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        MqttUrl url;
        EXPECT_EQ(parse_mqtt_url(c.url, url), "") << c.url;
        EXPECT_EQ(url.tls, c.tls) << c.url;
        EXPECT_EQ(url.user, c.user) << c.url;
        EXPECT_EQ(url.host, c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(url.prefix, c.prefix) << c.url;
    }
}

TEST(MqttUrl, BadUrlsSayWhy) {
    const std::pair<const char*, const char*> cases[] = {
        {"mqtt://u:pw@h", "PELMORA_MQTT_PASSWORD"},
        {"mqtt://u:@h", "PELMORA_MQTT_PASSWORD"},
        {"tcp://h", "expected mqtt://"},
        {"mqtt://", "no host"},
        {"mqtt://@h", "user name"},
        {"mqtt://h:", "port is empty"},
        {"mqtt://h:0", "1 to 65535"},
        {"mqtt://h:65536", "1 to 65535"},
        {"mqtt://h:99999999999", "1 to 65535"},
        {"mqtt://[::1", "expected"},
        {"mqtt://[::1]x", "expected"},
        {"mqtt://h/a?password=pw@", "query"},
        {"mqtt://h/a/%2", "%-escape"},
        {"mqtt://h/a/+", "wildcard"},
        {"mqtt://h/%23", "wildcard"},
        {"mqtt://h/a%00b", "NUL"},
        {"mqtt://h/a//b", "empty topic level"},
        {"mqtt://h/%FF", "UTF-8"},
        {"mqtt://h/%24SYS", "'$'"},
        {"mqtt://h/$share/g", "'$'"},
    };
    for (const auto& [text, reason] : cases) {
        MqttUrl url;
        const std::string problem = parse_mqtt_url(text, url);
        EXPECT_NE(problem.find(reason), std::string::npos) << text << ": " << problem;
        EXPECT_EQ(problem.find("pw@"), std::string::npos) << "the password is echoed: " << problem;
    }
}

TEST(MqttUrl, APasswordInAConfigFileIsRefusedWithWordsForThere) {
    MqttUrl url;
    const std::string command_line = parse_mqtt_url("mqtt://u:pw@h", url);
    const std::string config = parse_mqtt_url("mqtt://u:pw@h", url, true);
    EXPECT_NE(command_line.find("ps"), std::string::npos) << command_line;
    EXPECT_EQ(config.find(" ps"), std::string::npos) << config;
    EXPECT_NE(config.find("mqtt-password-file = FILE"), std::string::npos) << config;
    EXPECT_EQ(config.find("pw"), std::string::npos) << config;
}

TEST(MqttNames, CameraNamesAreOneTopicLevelOfValidUtf8) {
    EXPECT_EQ(topic_name_problem("--camera", "door-1_\xc3\xa9 x", false), "");
    EXPECT_EQ(topic_name_problem("the prefix", "a/b/c", true), "");
    // '$' starts the broker's own topics: only the first level matters.
    EXPECT_EQ(topic_name_problem("--camera", "$door", false), "");
    EXPECT_EQ(topic_name_problem("the prefix", "site/$x", true), "");
    EXPECT_NE(topic_name_problem("the prefix", "$SYS/x", true), "");
    for (const std::string& bad :
         std::initializer_list<std::string>{"", "a+", "#", "a/b", std::string("a\0b", 3), "\xff", "\xc0\xaf",
                                            "\xed\xa0\x80", "\xe2\x82", "tab\there"})
        EXPECT_NE(topic_name_problem("--camera", bad, false), "") << bad;
}

TEST(MqttNames, CameraFromInput) {
    const std::pair<const char*, const char*> cases[] = {
        {"/data/vtest.avi", "vtest"},
        {"masks/", "masks"},
        {"runs/day 1/masks/%06d.png", "masks"},
        {"rtsp://user:secret@127.0.0.1:8554/cam/main", "127_0_0_1_cam_main"},
        {"http://[::1]:8080/video.mjpg?x=1", "1_video_mjpg"},
        {"-", "stdin"},
        {"/dev/video0", "video0"},
        {"\xc3\xa9\xc3\xa9.avi", "camera"},
    };
    for (const auto& [input, camera] : cases) {
        EXPECT_EQ(camera_from_input(input), camera) << input;
        EXPECT_EQ(topic_name_problem("camera", camera_from_input(input), false), "") << input;
    }
}

TEST(MqttNames, ClientIdsTellInputsOfOneCameraNameApart) {
    const auto id = [](const char* input) { return mqtt_client_id("site", "clip", "h1", input); };
    // The same input, however it is written, keeps its id (and its session).
    EXPECT_EQ(id("/data/a/clip.avi"), id("/data/a/../a/clip.avi"));
    EXPECT_EQ(id("rtsp://u:one@cam/clip"), id("rtsp://u:two@cam/clip?token=x"));
    const std::string ids[] = {id("/data/a/clip.avi"), id("/data/b/clip.avi"), id("rtsp://cam/clip"),
                               id("rtsp://cam2/clip"), mqtt_client_id("site", "clip", "h2", "/data/a/clip.avi")};
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        EXPECT_TRUE(ids[i].starts_with("pelmora-track/site/clip/h")) << ids[i];
        EXPECT_EQ(ids[i].size(), std::string("pelmora-track/site/clip/h1-").size() + 8) << ids[i];
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(ids[i], ids[j]);
    }
    EXPECT_EQ(id("rtsp://u:secret@cam/clip").find("secret"), std::string::npos);
}

TEST(MqttNames, NamesOverMqttsStringLimitAreRefused) {
    // PREFIX/CAMERA/available and the client id are MQTT strings: 65 535 bytes at most.
    struct Case {
        std::size_t prefix, camera;
        bool good;
    };
    const Case cases[] = {{30000, 30000, true}, {32767, 32767, false}, {65535 - 11, 1, false}, {1, 65535, false}};
    for (const auto& c : cases) {
        MqttOptions options;
        options.url = "mqtt://h/" + std::string(c.prefix, 'p');
        options.camera = std::string(c.camera, 'c');
        options.camera_given = true;
        MqttSettings settings;
        std::string error;
        std::vector<std::string> warnings;
        EXPECT_EQ(make_mqtt_settings(options, "-", nullptr, settings, error, warnings), c.good ? 0 : 2)
            << c.prefix << "+" << c.camera;
        EXPECT_EQ(error.find("65535 bytes") != std::string::npos, !c.good) << error.substr(0, 200);
    }
}

TEST(MqttNames, MessageCounts) {
    EXPECT_EQ(messages(0), "0 messages");
    EXPECT_EQ(messages(1), "1 message");
    EXPECT_EQ(messages(2), "2 messages");
}

} // namespace
