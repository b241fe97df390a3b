// The worker thread through the connect exports: connect on each transport, the worker's
// name, the connection-state word, and the stop sequence of quorvelin_client_free.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "native/native_test_support.hpp"
#include "quorvelin/runtime/named_thread.hpp"

namespace quorvelin::native::test {
namespace {

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return names;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

// The platform keeps 15 bytes of a thread name: "quorvelin-client" shows cut by one.
std::size_t workers_running() {
    const std::string shown = runtime::NamedThread::fit_name("quorvelin-client");
    EXPECT_EQ(shown, "quorvelin-clien");
    std::size_t count = 0;
    for (const std::string& name : thread_names())
        count += name == shown ? 1 : 0;
    return count;
}

using ConnectTest = NativeTransportTest;

TEST_P(ConnectTest, ConnectsAndPublishesTheCoreStateThroughANamedWorker) {
    const std::size_t before = workers_running();
    Client client = connected();
    ASSERT_NE(client, nullptr);
    // The worker wrote the core's state over the initial Reconnecting (1).
    EXPECT_EQ(quorvelin_client_connection_state(client.get()),
              QUORVELIN_CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(workers_running(), before + 1) << ::testing::PrintToString(thread_names());
    client.reset();
    EXPECT_EQ(workers_running(), before);
}

TEST_P(ConnectTest, AFailedConnectLeavesNoWorkerBehind) {
    const std::size_t before = workers_running();
    ConnectSettings settings = this->settings();
    settings.server_name = "not-the-server.example";
    Result result = connect_with(settings, GetParam());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, QUORVELIN_RESULT_STATUS_FAILED);
    EXPECT_EQ(result->kind, QUORVELIN_RESULT_KIND_ERROR);
    EXPECT_EQ(result->error_category, QUORVELIN_ERROR_CATEGORY_INVALID_ARGUMENT);
    EXPECT_EQ(result->client, nullptr);
    EXPECT_FALSE(data_text(result.get()).empty());
    EXPECT_EQ(workers_running(), before);
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectTest, kNativeTransports, NativeTransportName());

}  // namespace
}  // namespace quorvelin::native::test
