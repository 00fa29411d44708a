// The service's settings file, /etc/default/vekctrl (etc/vekctrl.default),
// lists every setting of the daemon once and no other but the unit's own
// (those its ExecStart= names, as the server name), and a setting left
// commented out shows the value the service then runs with: the unit's
// Environment= value, else the daemon's own default. The man page explains
// every setting.
#include "vekconf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

struct line {
    bool commented;
    std::string value;
};

// The NAME=VALUE assignments of a file: each line that form matches, with
// the name in group 2, the value in group 3, and group 1 not empty for a
// line commented out. Quotes around the value taken off.
std::multimap<std::string, line> assignments(const char *path, const std::regex &form) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::multimap<std::string, line> found;
    std::smatch m;
    for (std::string text; std::getline(in, text);) {
        if (!std::regex_match(text, m, form)) continue;
        std::string value = m[3];
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        found.emplace(m[2], line{m[1].length() > 0, value});
    }
    return found;
}

} // namespace

TEST(ManPage, ExplainsEverySetting) {
    std::ifstream in(VEK_SOURCE_DIR "/man/vekctrl.8");
    ASSERT_TRUE(in);
    std::map<std::string, bool> explained;
    for (std::string text; std::getline(in, text);)
        if (text.rfind(".It Ev ", 0) == 0) explained[text.substr(7)] = true;
    for (size_t i = 0; i < vekconf_setting_count; ++i)
        EXPECT_TRUE(explained.count(vekconf_settings[i].name)) << vekconf_settings[i].name;
}

TEST(DefaultFile, ListsEverySettingOnceWithTheValueTheServiceUses) {
    const auto file = assignments(VEK_SOURCE_DIR "/etc/vekctrl.default",
                                  std::regex("(#?)(VEKCTRL_[A-Z0-9_]+)=(.*)"));
    // Environment=NAME=VALUE, or Environment="NAME=VALUE".
    const auto unit = assignments(VEK_SOURCE_DIR "/etc/vekctrl.service.in",
                                  std::regex("Environment=\"?()(VEKCTRL_[A-Z0-9_]+)=(.*?)\"?"));
    std::map<std::string, bool> known;
    // The unit's own: named in ExecStart=, set by an Environment= of the unit.
    std::ifstream unit_in(VEK_SOURCE_DIR "/etc/vekctrl.service.in");
    const std::regex used("\\$\\{?(VEKCTRL_[A-Z0-9_]+)");
    for (std::string text; std::getline(unit_in, text);) {
        if (text.rfind("ExecStart=", 0) != 0) continue;
        for (std::sregex_iterator m(text.begin(), text.end(), used), end; m != end; ++m) {
            const std::string name = (*m)[1];
            known[name] = true;
            ASSERT_EQ(file.count(name), 1u) << name << " must appear once";
            ASSERT_TRUE(unit.count(name)) << name << " needs an Environment= in the unit";
            const line &l = file.find(name)->second;
            if (l.commented) {
                EXPECT_EQ(l.value, unit.find(name)->second.value) << name;
            }
        }
    }
    for (size_t i = 0; i < vekconf_setting_count; ++i) {
        const vekconf_setting &s = vekconf_settings[i];
        known[s.name] = true;
        ASSERT_EQ(file.count(s.name), 1u) << s.name << " must appear once";
        const line &l = file.find(s.name)->second;
        if (!l.commented) continue; // set for the service
        const auto env = unit.find(s.name);
        const std::string runs_with = env != unit.end() ? env->second.value
                                      : s.fallback      ? s.fallback
                                                        : "";
        EXPECT_EQ(l.value, runs_with) << s.name;
    }
    for (const auto &[name, l] : file) EXPECT_TRUE(known.count(name)) << name << " is no setting";
}

// What the file says of an empty value holds for every setting: it loads as
// unset, but for the settings that sentence names, where it is refused.
TEST(DefaultFile, AnEmptyValueIsUnsetButWhereItSaysOtherwise) {
    std::ifstream in(VEK_SOURCE_DIR "/etc/vekctrl.default");
    std::string sentence;
    for (std::string text; std::getline(in, text);) {
        if (!sentence.empty() && (text.rfind("# ", 0) != 0 || sentence.find('.') != sentence.npos))
            break;
        if (!sentence.empty() || text.find("An empty value") != text.npos) sentence += text;
    }
    ASSERT_NE(sentence.find("An empty value means the setting is unset"), sentence.npos);
    sentence = sentence.substr(0, sentence.find('.'));
    std::map<std::string, bool> refused;
    const std::regex name("VEKCTRL_[A-Z0-9_]+");
    for (std::sregex_iterator m(sentence.begin(), sentence.end(), name), end; m != end; ++m)
        refused[m->str()] = true;
    for (size_t i = 0; i < vekconf_setting_count; ++i) unsetenv(vekconf_settings[i].name);
    for (size_t i = 0; i < vekconf_setting_count; ++i) {
        const char *n = vekconf_settings[i].name;
        setenv(n, "", 1);
        vekconf conf;
        vekerr err{};
        EXPECT_EQ(vekconf_load(&conf, &err), !refused.count(n)) << n << ": " << err.text;
        unsetenv(n);
    }
}
