#include "core/vision/feed_client.hpp"

namespace hub::vision {

cloud::CloudClient feed_client(const cloud::CloudContext& ctx, boost::asio::thread_pool& pool,
                               const std::function<platform::http::Client()>& http) {
  if (http) {
    return cloud::new_cloud_client(ctx.supabase_url, ctx.supabase_anon_key, ctx.organization_id,
                                   http(), pool);
  }
  return cloud::new_cloud_client(ctx.supabase_url, ctx.supabase_anon_key, ctx.organization_id,
                                 pool);
}

}  // namespace hub::vision
