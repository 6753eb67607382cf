// The one script a message's frame runs: it turns link activations into messages to the page, stops
// every navigation and form submission, and fits wide mail to the frame. Its exact text is hashed into the page's policy at build
// time (a srcdoc frame inherits the page's script-src), so change it only here.
export const LINK_SCRIPT = `(function () {
  var post = function (type, href) { parent.postMessage({ type: type, href: href }, "*"); };
  // Mail laid out for a fixed width wider than the frame is shrunk to fit it, down to half its size;
  // what is still wider scrolls sideways.
  var fit = function () {
    var body = document.body, root = document.documentElement;
    body.style.zoom = "";
    if (root.scrollWidth > root.clientWidth) body.style.zoom = String(Math.max(root.clientWidth / root.scrollWidth, 0.5));
  };
  // Fitted whenever the body's box changes: its first layout (on a slow machine that comes after the
  // load event, when nothing is laid out yet), a new frame width, late images and fonts. The fit runs
  // in the next frame, as its own change of the body's size would otherwise end the observer's round
  // with an error.
  var queued = false;
  new ResizeObserver(function () {
    if (queued) return;
    queued = true;
    requestAnimationFrame(function () { queued = false; fit(); });
  }).observe(document.body);
  var anchor = function (node) {
    while (node && node.nodeType !== 1) node = node.parentNode;
    return node && node.closest ? node.closest("a") : null;
  };
  var follow = function (e) {
    var a = anchor(e.target);
    if (!a) return;
    e.preventDefault();
    e.stopPropagation();
    post("astel:link", a.getAttribute("href") || "");
  };
  document.addEventListener("click", follow, true);
  document.addEventListener("auxclick", follow, true);
  document.addEventListener("submit", function (e) { e.preventDefault(); e.stopPropagation(); }, true);
  document.addEventListener("keydown", function (e) {
    if (e.key !== "Enter") return;
    var a = anchor(e.target);
    if (!a) return;
    e.preventDefault();
    post("astel:link", a.getAttribute("href") || "");
  }, true);
  document.addEventListener("mouseover", function (e) {
    var a = anchor(e.target);
    if (a) post("astel:link-hover", a.getAttribute("href") || "");
  }, true);
  document.addEventListener("mouseout", function (e) {
    var a = anchor(e.target);
    if (a && anchor(e.relatedTarget) !== a) post("astel:link-hover", "");
  }, true);
})();`;
