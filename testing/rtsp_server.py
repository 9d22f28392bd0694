# An RTSP test camera on 127.0.0.1 at /cam: argv port (0 for a free one), then optionally a
# user name and password (basic auth). Prints "ready PORT" once it listens.
import sys, gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
srv = GstRtspServer.RTSPServer(address='127.0.0.1', service=sys.argv[1])
f = GstRtspServer.RTSPMediaFactory(shared=True)
f.set_launch('( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=10/1 '
             '! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! rtph264pay name=pay0 pt=96 config-interval=1 )')
if len(sys.argv) > 3:
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string('media.factory.role', 'user')
    auth.add_basic(GstRtspServer.RTSPAuth.make_basic(sys.argv[2], sys.argv[3]), token)
    srv.set_auth(auth)
    perms = GstRtspServer.RTSPPermissions()
    perms.add_permission_for_role('user', 'media.factory.access', True)
    perms.add_permission_for_role('user', 'media.factory.construct', True)
    f.set_permissions(perms)
srv.get_mount_points().add_factory('/cam', f)
srv.attach(None)
print('ready', srv.get_bound_port(), flush=True)
GLib.MainLoop().run()
