#pragma once

#include "quorvelin/runtime/socket_address.hpp"

namespace quorvelin::core {

// The socket address of an endpoint whose host is an IP literal.
using EndpointAddress = runtime::SocketAddress;

}  // namespace quorvelin::core
