// Asio is built with BOOST_ASIO_SEPARATE_COMPILATION: its implementation is
// compiled here, once, instead of in every file that includes it.
#include <boost/asio/impl/src.hpp>
