# An RTSP test camera on 127.0.0.1 at /cam: argv port (0 for a free one), then optionally a
# user name and password (basic auth). Prints "ready PORT" once it listens.
# With "--alternate SECONDS" the picture changes by the wall clock: a scrolling checkerboard in
# even periods of SECONDS since the epoch, a faint ball moving on grey (a covered lens, to the
# occlusion detector, yet no frozen picture) in odd ones; at a low bit rate, for long runs.
import sys, time, gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
args = sys.argv[1:]
alternate = 0.0
if '--alternate' in args:
    at = args.index('--alternate')
    alternate = float(args[at + 1])
    del args[at:at + 2]
CHECKERS_8, BALL = 10, 18
srv = GstRtspServer.RTSPServer(address='127.0.0.1', service=args[0])
f = GstRtspServer.RTSPMediaFactory(shared=True)
if alternate > 0:
    f.set_launch('( videotestsrc name=src is-live=true pattern=checkers-8 horizontal-speed=2 '
                 '! video/x-raw,width=320,height=240,framerate=10/1 '
                 '! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 bitrate=192 '
                 '! rtph264pay name=pay0 pt=96 config-interval=1 )')

    current = []  # the source of the prepared media; a new client may prepare it again

    def configured(factory, media):
        current[:] = [media.get_element().get_by_name('src')]
        follow()

    def follow():
        want = BALL if int(time.time() // alternate) % 2 == 1 else CHECKERS_8
        for src in current:
            if src.get_property('pattern') != want:
                src.set_property('pattern', want)
                ball = want == BALL
                src.set_property('foreground-color', 0xff909090 if ball else 0xffffffff)
                src.set_property('background-color', 0xff808080 if ball else 0xff000000)
        return True
    f.connect('media-configure', configured)
    GLib.timeout_add(100, follow)
else:
    f.set_launch('( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=10/1 '
                 '! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! rtph264pay name=pay0 pt=96 config-interval=1 )')
if len(args) > 2:
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string('media.factory.role', 'user')
    auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args[1], args[2]), token)
    srv.set_auth(auth)
    perms = GstRtspServer.RTSPPermissions()
    perms.add_permission_for_role('user', 'media.factory.access', True)
    perms.add_permission_for_role('user', 'media.factory.construct', True)
    f.set_permissions(perms)
srv.get_mount_points().add_factory('/cam', f)
srv.attach(None)
print('ready', srv.get_bound_port(), flush=True)
GLib.MainLoop().run()
