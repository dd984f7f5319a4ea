// Lets the server object build the real web servers: the server core names
// web ports only through its factory (server/webserverfactory.h), and the
// program entry installs this one before the server starts.
#pragma once

namespace Quorvel {
namespace Server {

/** Installs a factory that makes a THTTPServer for every web port. */
void InstallWebServerFactory();

} // namespace Server
} // namespace Quorvel
