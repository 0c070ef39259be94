// The connection component through which the client reaches a remote
// dispatch server. TStreamedConnection holds what does not depend on
// sockets: the connected state, the call interpreter, the open transport and
// the ISendDataBlock that carries every request and its reply synchronously
// on the calling thread. TSocketConnection adds the socket settings and
// creates a TSocketTransport at every connect.
//
// A socket-level error (ESocketConnectionError or ESocketError) ends the
// transport, so a reply that arrives late is never taken for a later
// request: afterwards every request that waits fails with SReturnError until
// the component is closed and opened again.
//
// Ownership: the component owns its interpreter and transport; proxies it
// hands out stay safe after it is gone (they fail without touching anything).
// One thread: the one that created the component.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "remote/dispatch.h"
#include "remote/interpreter.h"
#include "remote/transport.h"
#include "remote/variant.h"

namespace morvex {

class TStreamedConnection : public ISendDataBlock {
 public:
  TStreamedConnection();
  ~TStreamedConnection() override;
  TStreamedConnection(const TStreamedConnection&) = delete;
  TStreamedConnection& operator=(const TStreamedConnection&) = delete;

  [[nodiscard]] bool Connected() const { return connected_; }
  // true runs the connect step (open the transport, create the named server
  // object if any; on failure the transport is closed again and the error
  // propagates); false runs the disconnect step.
  void SetConnected(bool value);

  // The server's class identifier (preferred) or name, created at connect
  // when not empty; the result is kept as AppServer.
  std::string ServerGUID;
  std::string ServerName;
  [[nodiscard]] const Variant& AppServer() const { return appServer_; }

  TDataBlockPtr Send(const TDataBlockPtr& block, bool waitForResult) override;

  // A create-object request on the open connection; the result as a proxy.
  // Throws EInterpreterError when the reply is not a dispatch reference.
  [[nodiscard]] IDispatchPtr CreateServerObject(const std::string& name);

  [[nodiscard]] TDataBlockInterpreter& Interpreter() { return *interpreter_; }
  [[nodiscard]] ITransport* Transport() const { return transport_.get(); }

 protected:
  virtual void DoConnect();
  virtual void DoDisconnect();
  virtual void OpenTransport();
  virtual void CloseTransport();
  // None here; TSocketConnection makes a socket transport.
  virtual ITransportPtr CreateTransport();

 private:
  std::unique_ptr<TDataBlockInterpreter> interpreter_;
  ITransportPtr transport_;
  Variant appServer_;
  bool connected_ = false;
};

class TSocketConnection : public TStreamedConnection {
 public:
  TSocketConnection() = default;
  ~TSocketConnection() override;

  [[nodiscard]] const std::string& Address() const { return address_; }
  [[nodiscard]] const std::string& Host() const { return host_; }
  // A non-empty value clears the other one.
  void SetAddress(const std::string& value);
  void SetHost(const std::string& value);

  int32_t Port = kDefaultServerPort;
  std::string InterceptGUID;
  // Passed to each new transport.
  int32_t ReadTimeout = kDefaultReadTimeoutSeconds;
  int64_t MaxBlockLength = kDefaultMaxBlockLength;

 protected:
  // Throws ESocketConnectionError(sNoAddress) when address and host are empty.
  ITransportPtr CreateTransport() override;

 private:
  std::string address_;
  std::string host_;
};

}  // namespace morvex
