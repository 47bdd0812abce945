// The saved configuration's records as the snapshot tests compare them: a file's lines, a
// record's keyword, and a record without what changes by itself (counters, device numbers).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ulk_types.h"

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline std::string Keyword(const std::string& record) { return record.substr(0, record.find(':')); }

// A record with its counters and the host's device numbers (which a restart may hand out in
// another order) blanked.
inline std::string WithoutCounters(const std::string& record) {
    static const std::map<std::string, std::vector<u32>> kCounters = {
        {"path", {1, 2, 4, 16, 17, 18, 19, 20, 21, 22, 35, 36}},
        {"volume", {7, 8, 9, 10}},
        {"adapter", {4, 5, 6, 7, 8, 9}},
    };
    std::vector<std::string> fields;
    std::stringstream in(record);
    for (std::string field; std::getline(in, field, ':');)
        fields.push_back(field);
    std::string keyword = Keyword(record);
    for (const auto& [base, counters] : kCounters)
        if (keyword.rfind(base, 0) == 0)
            for (u32 n : counters)
                if (n < fields.size())
                    fields[n] = "#";
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i)
        out += (i > 0 ? ":" : "") + fields[i];
    return out;
}

// A saved file's lines without their counters, sorted.
inline std::vector<std::string> WithoutCounters(std::vector<std::string> lines) {
    for (std::string& record : lines)
        record = WithoutCounters(record);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Two saved files' lines equal apart from counters, line by line.
inline void ExpectSameApartFromCounters(const std::vector<std::string>& saved, const std::vector<std::string>& loaded) {
    std::vector<std::string> a = WithoutCounters(saved), b = WithoutCounters(loaded);
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(b[i], a[i]);
}
