# An RTSP test camera on 127.0.0.1: argv port, user name, password (basic auth); prints
# "ready" once it listens.
import sys, gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
port, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
srv = GstRtspServer.RTSPServer(address='127.0.0.1', service=port)
auth = GstRtspServer.RTSPAuth()
token = GstRtspServer.RTSPToken()
token.set_string('media.factory.role', 'user')
auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
srv.set_auth(auth)
f = GstRtspServer.RTSPMediaFactory(shared=True)
f.set_launch('( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=10/1 '
             '! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! rtph264pay name=pay0 pt=96 config-interval=1 )')
perms = GstRtspServer.RTSPPermissions()
perms.add_permission_for_role('user', 'media.factory.access', True)
perms.add_permission_for_role('user', 'media.factory.construct', True)
f.set_permissions(perms)
srv.get_mount_points().add_factory('/cam', f)
srv.attach(None)
print('ready', flush=True)
GLib.MainLoop().run()
