// The mode 1 settings file: an INI file whose section "AI" maps a snapshot
// member name to "signal id,name" and whose section "ALARM" maps a key to
// "alarm id[,anything]". Both sections are required. The tables only grow:
// a key that a later file no longer names keeps its entry.
#pragma once

#include <mutex>
#include <string>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "log_line.h"
#include "uni_data_device.h"

template <typename Record, typename Base, int kDataId>
void UniDataDevice<Record, Base, kDataId>::LoadSettingsFile(const std::string& path)
{
    // The whole file is read before anything is stored; a file that breaks
    // the INI rules throws the reader's error and changes nothing.
    boost::property_tree::ptree tree;
    boost::property_tree::read_ini(path, tree);

    std::lock_guard<std::mutex> lock(jsonMutex_);
    // A missing (or empty) section throws the tree's "No such node" error.
    for (const auto& line : tree.get_child("AI")) {
        const std::string& value = line.second.data();
        const std::string::size_type comma = value.find(',');
        if (comma == std::string::npos) {
            aiSignalMap_[line.first] = std::make_pair(value, value);
        } else {
            aiSignalMap_[line.first] =
                std::make_pair(value.substr(0, comma), value.substr(comma + 1));
        }
    }
    for (const auto& line : tree.get_child("ALARM")) {
        const std::string& value = line.second.data();
        const std::string alarmId = value.substr(0, value.find(','));
        alarmSignalIdMap_[line.first] = alarmId;
        unidata::LogLine("alarmSignalIdMap_ ", line.first, " : ", alarmId);
    }
}

template <typename Record, typename Base, int kDataId>
void UniDataDevice<Record, Base, kDataId>::DumpAiSignalMap()
{
    std::lock_guard<std::mutex> lock(jsonMutex_);
    unidata::LogLine("AI ", this->dataId_);
    for (const auto& entry : aiSignalMap_) {
        unidata::LogLine("first:", entry.first, " second:", entry.second.first,
                         " name:", entry.second.second);
    }
}
