/*
 * Walks /proc/self/task, where Linux keeps one directory per thread, and reads each thread's comm
 * file into a snapshot list, which is empty if the directory cannot be opened.
 */
#pragma once

// This process's threads as the platform lists them: each one's id and shown name.

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvelin::native::test {

struct ProcessThread {
    pid_t id;
    std::string name;
};

inline std::vector<ProcessThread> process_threads() {
    std::vector<ProcessThread> threads;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return threads;
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips "." and "..", which std::stol below could not parse.
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // If the thread has already ended, the name stays empty.
        std::getline(comm, name);
        threads.push_back({static_cast<pid_t>(std::stol(entry->d_name)), std::move(name)});
    }
    ::closedir(tasks);
    return threads;
}

}  // namespace quorvelin::native::test
