#include "remote/connection.h"

namespace morvex {

TStreamedConnection::TStreamedConnection()
    : interpreter_(std::make_unique<TDataBlockInterpreter>(this)) {}

TStreamedConnection::~TStreamedConnection() {
  try {
    SetConnected(false);
  } catch (...) {
    // Closing a socket does not fail in a way anyone could act on here.
  }
  appServer_ = Variant();
  interpreter_.reset();
  transport_.reset();
}

void TStreamedConnection::SetConnected(bool value) {
  if (value == connected_) return;
  if (value) {
    DoConnect();
    connected_ = true;
  } else {
    connected_ = false;
    // From the destructor this class's own step is the one meant: a derived
    // connection disconnects in its own destructor.
    DoDisconnect();  // NOLINT(clang-analyzer-optin.cplusplus.VirtualCall)
  }
}

void TStreamedConnection::DoConnect() {
  const std::string name = !ServerGUID.empty() ? ServerGUID : ServerName;
  try {
    OpenTransport();
    if (!name.empty()) appServer_ = interpreter_->RequestCreateObject(name);
  } catch (...) {
    CloseTransport();
    throw;
  }
}

void TStreamedConnection::DoDisconnect() {
  // Releasing the application server lets its proxy send the free request
  // while the transport is still there.
  appServer_ = Variant();
  CloseTransport();  // NOLINT(clang-analyzer-optin.cplusplus.VirtualCall): see SetConnected
}

void TStreamedConnection::OpenTransport() {
  transport_ = CreateTransport();
  if (!transport_) throw ESocketConnectionError("No transport for this connection");
  transport_->SetConnected(true);
}

void TStreamedConnection::CloseTransport() {
  if (!transport_) return;
  ITransportPtr transport = std::move(transport_);
  transport->SetConnected(false);
}

ITransportPtr TStreamedConnection::CreateTransport() {
  return nullptr;
}

TDataBlockPtr TStreamedConnection::Send(const TDataBlockPtr& block, bool waitForResult) {
  TDataBlockPtr result;
  if (transport_) {
    try {
      const int32_t context = transport_->Send(block);
      result = transport_->Receive(waitForResult, context);
    } catch (const ESocketConnectionError&) {
      transport_->SetConnected(false);
      throw;
    } catch (const ESocketError&) {
      // A failed send or receive leaves the stream at an unknown point: a
      // later reply could be misread as the answer to a later request.
      transport_->SetConnected(false);
      throw;
    }
  }
  if (result && ActionOf(result->Signature()) == ActionError) {
    TDataBlockInterpreter::HandleBlock(*result);
  }
  if (waitForResult && !result) throw Exception(std::string(SReturnError));
  return result;
}

IDispatchPtr TStreamedConnection::CreateServerObject(const std::string& name) {
  const Variant object = interpreter_->RequestCreateObject(name);
  return object.DispatchRef();
}

TSocketConnection::~TSocketConnection() {
  try {
    SetConnected(false);
  } catch (...) {
  }
}

void TSocketConnection::SetAddress(const std::string& value) {
  if (!value.empty()) host_.clear();
  address_ = value;
}

void TSocketConnection::SetHost(const std::string& value) {
  if (!value.empty()) address_.clear();
  host_ = value;
}

ITransportPtr TSocketConnection::CreateTransport() {
  if (address_.empty() && host_.empty()) throw ESocketConnectionError(std::string(sNoAddress));
  auto transport = std::make_shared<TSocketTransport>();
  transport->Host = host_;
  transport->Address = address_;
  transport->Port = Port;
  transport->InterceptGUID = InterceptGUID;
  transport->ReadTimeout = ReadTimeout;
  transport->MaxBlockLength = MaxBlockLength;
  return transport;
}

}  // namespace morvex
