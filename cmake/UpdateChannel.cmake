# The update channel a build names: the feed's address and the Base64 Ed25519 key that signs it.
# A build that leaves either empty has no update channel.
set(VELKO_UPDATE_FEED_URL "" CACHE STRING "Address of the signed update feed (JSON)")
set(VELKO_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 Ed25519 public key that signs the update feed")
configure_file("${CMAKE_CURRENT_LIST_DIR}/UpdateChannelConfig.h.in"
               "${CMAKE_BINARY_DIR}/generated/UpdateChannelConfig.h" @ONLY)
if(TARGET velko_app)
    target_include_directories(velko_app PRIVATE "${CMAKE_BINARY_DIR}/generated")
endif()
