#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "quorvelin/runtime/readiness_runtime.hpp"

namespace quorvelin::runtime::testing {

// Typed tests run every primitive on each runtime.
struct Readiness {
    static std::unique_ptr<Scheduler> make() {
        auto runtime = ReadinessRuntime::create();
        if (!runtime) ADD_FAILURE() << runtime.error().message();
        return std::move(*runtime);
    }
};

using Runtimes = ::testing::Types<Readiness>;

}  // namespace quorvelin::runtime::testing
