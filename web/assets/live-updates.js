// Live reload with one /events connection per browser, whatever the number of open tabs: a
// browser opens at most six connections to a host, and a stream held by every tab left the sixth
// none to load with. The tabs of the site elect a leader with the Web Locks API; the leader holds
// the EventSource and passes each event on to the other tabs over a BroadcastChannel. When the
// leader's tab closes, its lock goes to the next tab waiting for it, which opens the stream.
// A browser without locks or channels gives each tab a stream of its own.

// The site's own name for its lock and channel: two sites on one host keep apart.
const SCOPE = `mdindex-events ${new URL('events', document.baseURI).href}`;

// Calls `handlers[type](data)` for each event of a type it names (mdindex-serve's "update" and
// "change"). A static host answers /events with 404: the stream closes for good, and its leader
// keeps the lock, as no other tab would do better.
export function onSiteEvents(handlers) {
  if (typeof EventSource === 'undefined') return;
  const types = Object.keys(handlers);
  const handle = (type, data) => {
    if (Object.hasOwn(handlers, type)) handlers[type](data);
  };
  const openStream = (passOn) => {
    const events = new EventSource('events');
    for (const type of types) events.addEventListener(type, (event) => passOn(type, event.data));
  };
  if (!navigator.locks || typeof BroadcastChannel === 'undefined') {
    openStream(handle);
    return;
  }
  const channel = new BroadcastChannel(SCOPE);
  // A channel does not hand a tab its own messages: the leader handles each event itself too.
  channel.addEventListener('message', (message) => handle(message.data?.type, message.data?.data));
  navigator.locks.request(SCOPE, () => new Promise(() => {
    openStream((type, data) => {
      channel.postMessage({ type, data });
      handle(type, data);
    });
  }));
}
