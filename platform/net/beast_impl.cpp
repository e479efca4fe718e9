// Beast and Asio's TLS layer are built with separate compilation: their
// implementation is compiled here, once, instead of in every file that
// includes them.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
