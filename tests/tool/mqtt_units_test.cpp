// The --mqtt URL, topic names and camera names, without a broker.
#include <gtest/gtest.h>

#include "mqtt_publisher.h"

using namespace pelmora_tool;

namespace {

TEST(MqttUrl, GoodUrlsGiveHostPortUserAndPrefix)
{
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

TEST(MqttUrl, BadUrlsSayWhy)
{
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
    };
    for (const auto& [text, reason] : cases) {
        MqttUrl url;
        const std::string problem = parse_mqtt_url(text, url);
        EXPECT_NE(problem.find(reason), std::string::npos) << text << ": " << problem;
        EXPECT_EQ(problem.find("pw@"), std::string::npos) << "the password is echoed: " << problem;
    }
}

TEST(MqttNames, CameraNamesAreOneTopicLevelOfValidUtf8)
{
    EXPECT_EQ(topic_name_problem("--camera", "door-1_\xc3\xa9 x", false), "");
    EXPECT_EQ(topic_name_problem("the prefix", "a/b/c", true), "");
    for (const std::string& bad :
         std::initializer_list<std::string>{"", "a+", "#", "a/b", std::string("a\0b", 3), "\xff", "\xc0\xaf",
                                            "\xed\xa0\x80", "\xe2\x82", "tab\there"})
        EXPECT_NE(topic_name_problem("--camera", bad, false), "") << bad;
}

TEST(MqttNames, CameraFromInput)
{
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

}  // namespace
